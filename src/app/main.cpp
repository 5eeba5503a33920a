#include <QString>
#include <QtGlobal>

#include "app/AppMain.h"
#include "platform/core/Console.h"
#include "platform/core/StdDescriptors.h"

namespace {

// Qt's own messages would go to standard error through stdio, which blocks
// on a reader that stalls: they take the console's road, which does not.
// Qt aborts after a fatal one itself.
void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    platform::consoleLogText(qFormatLogMessage(type, context, text).toStdString());
}

}  // namespace

int main(int argc, char** argv) {
    platform::ensureStandardDescriptors();
    platform::ignoreBrokenPipes();
    qInstallMessageHandler(qtMessage);
    return app::runApplication(argc, argv);
}
