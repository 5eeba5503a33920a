/*
 * The tour dialog. It holds one page per QVTourController::kPageCount in a stacked widget. Each
 * page has a bold title, wrapped body text from the "tourStepN" keys, and a row of Back, Skip and
 * Next or Done buttons that call the controller through run. The controller drives the window
 * through render with a QVTourState, and through showWindow and closeWindow. makeTourController
 * creates both. The controller keeps the window through a shared_ptr, and the window points back
 * at the controller without owning it. Buttons do nothing until setController has been called.
 */
#include "app/startup/QVTourWindow.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "platform/gui/Application.h"

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

QVTourWindow::QVTourWindow(Localizer localized) {
    // Without a localizer, the key itself is shown as the text.
    auto text = [&](const std::string& key) { return qs(localized ? localized(key) : key); };
    setWindowTitle(text("tourWindowTitle"));
    auto* layout = new QVBoxLayout(this);
    tabView_ = new QStackedWidget(this);
    layout->addWidget(tabView_);

    // A button that keeps its place where a page has none of its kind, so
    // that the others stay where they are on every page.
    auto placeholder = [](QPushButton* b) {
        QSizePolicy p = b->sizePolicy();
        // A hidden button still takes its space in the row, so the buttons after it don't shift.
        p.setRetainSizeWhenHidden(true);
        b->setSizePolicy(p);
        b->hide();
        b->setAutoDefault(false);
    };
    // Collected so every Next and Done button can be given one width after the loop.
    std::vector<QPushButton*> forward;
    for (int page = 0; page < QVTourController::kPageCount; ++page) {
        const bool last = page + 1 == QVTourController::kPageCount;
        auto* pane = new QWidget(tabView_);
        auto* paneLayout = new QVBoxLayout(pane);
        // Keys are 1-based: page 0 reads "tourStep1Title" and "tourStep1Text".
        const std::string n = std::to_string(page + 1);
        auto* title = new QLabel(text("tourStep" + n + "Title"), pane);
        QFont font = title->font();
        font.setBold(true);
        title->setFont(font);
        auto* body = new QLabel(text("tourStep" + n + "Text"), pane);
        body->setWordWrap(true);
        paneLayout->addWidget(title);
        // Stretch factor 1 gives the body all the spare height, which keeps the buttons at the
        // bottom.
        paneLayout->addWidget(body, 1);

        auto* buttons = new QHBoxLayout;
        auto* back = new QPushButton(text("previous"), pane);
        back->setAutoDefault(false);
        buttons->addWidget(back);
        // On the first page, Back is only a placeholder and previousButtons_[0] stays null.
        if (page > 0) {
            previousButtons_[page] = back;
            connect(back, &QPushButton::clicked, this,
                    [this] { run(&QVTourController::previous); });
        } else {
            placeholder(back);
        }
        buttons->addStretch(1);
        auto* skip = new QPushButton(text("skip"), pane);
        skip->setAutoDefault(false);
        buttons->addWidget(skip);
        // The last page's Skip is only a placeholder, so skipButtons_ has a null last entry.
        if (!last) {
            skipButtons_[page] = skip;
            connect(skip, &QPushButton::clicked, this, [this] { run(&QVTourController::close); });
        } else {
            placeholder(skip);
        }
        // The forward button keeps auto-default, unlike Back and Skip; render also makes it the
        // default.
        auto* ahead = new QPushButton(text(last ? "done" : "next"), pane);
        buttons->addWidget(ahead);
        forward.push_back(ahead);
        if (!last) {
            // nextButtons_ stays null for the last page, whose forward button is Done. Done closes
            // the tour, as Skip does.
            nextButtons_[page] = ahead;
            connect(ahead, &QPushButton::clicked, this, [this] { run(&QVTourController::next); });
        } else {
            doneButton_ = ahead;
            connect(ahead, &QPushButton::clicked, this, [this] { run(&QVTourController::close); });
        }
        paneLayout->addLayout(buttons);
        tabView_->addWidget(pane);
    }
    // Index 3 is the fourth page, so this needs kPageCount of at least four.
    step4SkipButton_ = skipButtons_[3];
    // Next and Done one width: the forward button never moves.
    int width = 0;
    // For example, if "Next" wants 80 px and "Done" 90 px, every forward button gets a 90 px
    // minimum width.
    for (QPushButton* b : forward) width = std::max(width, b->sizeHint().width());
    for (QPushButton* b : forward) b->setMinimumWidth(width);

    // "Step 2 of 6"; hidden on the first page, its room kept.
    auto* count = new QHBoxLayout;
    stepLabel_ = new QLabel(this);
    noOfStepsLabel_ = new QLabel(this);
    for (QLabel* l : {stepLabel_, noOfStepsLabel_}) {
        QSizePolicy p = l->sizePolicy();
        p.setRetainSizeWhenHidden(true);
        l->setSizePolicy(p);
    }
    countLayout_ = count;
    count->addStretch(1);
    count->addWidget(stepLabel_);
    count->addWidget(noOfStepsLabel_);
    count->addStretch(1);
    layout->addLayout(count);
    // The starting size, before showWindow centres the window.
    resize(520, 360);
}

void QVTourWindow::run(void (QVTourController::*action)()) {
    // Capturing by reference is fine here: the lambda runs inside this call. With no controller,
    // nothing runs.
    platform::runGuarded("QVTourWindow > button", [&] {
        if (controller_) (controller_->*action)();
    });
}

void QVTourWindow::render(const QVTourState& state) {
    // state.page indexes the stack, 0-based, in page order.
    tabView_->setCurrentIndex(state.page);
    noOfStepsLabel_->setText(qs(state.stepCountText));
    noOfStepsLabel_->setVisible(state.stepCountVisible);
    stepLabel_->setText(qs(state.stepText));
    // One text: one space between the two labels. A label is wider than its
    // text's advance by the glyphs' overhang, which the spacing takes back.
    const QFontMetrics fm = stepLabel_->fontMetrics();
    // For example, a size hint of 62 px for a 58 px advance gives an overhang of 4. With a 5 px
    // space, the spacing becomes 1. An overhang wider than a space clamps the spacing to 0.
    const int overhang = stepLabel_->sizeHint().width() - fm.horizontalAdvance(stepLabel_->text());
    countLayout_->setSpacing(std::max(0, fm.horizontalAdvance(QLatin1Char(' ')) - overhang));
    stepLabel_->setVisible(state.stepCountVisible);
    // The fourth page's forward title is set from the state each time the window renders.
    step4NextButton()->setText(qs(state.step4NextTitle));
    step4SkipButton_->setEnabled(state.step4SkipEnabled);
    step4SkipButton_->setVisible(state.step4SkipVisible);
    // Return goes on: the page's forward button is the default and has the
    // focus (the one pressed before may be hidden now).
    QPushButton* ahead = state.page + 1 < QVTourController::kPageCount
                             ? nextButtons_[static_cast<size_t>(state.page)]
                             : doneButton_;
    // Within a QDialog only one push button is the default at a time, so setting it here clears
    // the flag on the button of the page shown before.
    ahead->setDefault(true);
    ahead->setFocus();
}

void QVTourWindow::showWindow() {
    // Centres the frame on the primary screen's available area. With no screen, the window keeps
    // its position.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void QVTourWindow::closeWindow() {
    close();
}

std::unique_ptr<QVTourController> makeTourController(QVTourController::Localizer localized) {
    // The window is shared and held by the controller. The window's back-pointer is set right
    // after the controller is created.
    auto window = std::make_shared<QVTourWindow>(localized);
    auto controller = std::make_unique<QVTourController>(window, std::move(localized));
    window->setController(controller.get());
    return controller;
}
