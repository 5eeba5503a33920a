#include "app/statusmenu/QVPasswordPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "platform/gui/Application.h"

namespace {
QString q(const std::string& s) {
    return QString::fromStdString(s);
}
}  // namespace

QVPasswordPanel::QVPasswordPanel(std::function<std::string(const std::string&)> localized,
                                 QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint) {
    auto text = [&](const char* key) { return q(localized(key)); };
    setWindowTitle("Tessaro");
    pages_ = new QStackedWidget(this);

    auto* ask = new QWidget;
    label_ = new QLabel;
    label_->setWordWrap(true);
    users_ = new QComboBox;
    password_ = new QLineEdit;
    password_->setEchoMode(QLineEdit::Password);
    rememberText_ = text("passwordPanelRemember");
    noKeyringText_ = text("rememberPasswordNoKeyring");
    remember_ = new QCheckBox(rememberText_);
    auto* form = new QFormLayout;
    form->addRow(text("passwordPanelUser"), users_);
    form->addRow(text("passwordPanelPassword"), password_);
    form->addRow(QString(), remember_);
    auto* buttons = new QDialogButtonBox;
    apply_ = buttons->addButton(text("passwordPanelUnlock"), QDialogButtonBox::AcceptRole);
    auto* manage = buttons->addButton(text("passwordPanelManage"), QDialogButtonBox::ActionRole);
    auto* cancel = buttons->addButton(QDialogButtonBox::Cancel);
    // Return is Unlock's, whichever button had the focus last (one turned
    // off while an unlock runs hands it on to the next).
    manage->setAutoDefault(false);
    cancel->setAutoDefault(false);
    // The main window's words for it; its room is kept, so that the panel
    // does not jump when it shows.
    wrong_ = new QLabel(text("passwordPanelWrongPassword"));
    wrong_->setObjectName("wrongPasswordTextField");
    wrong_->setStyleSheet("color: #c0392b;");
    wrong_->setAlignment(Qt::AlignCenter);
    QSizePolicy keep = wrong_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    wrong_->setSizePolicy(keep);
    wrong_->hide();
    auto* askLayout = new QVBoxLayout(ask);
    askLayout->addWidget(label_);
    askLayout->addLayout(form);
    askLayout->addWidget(wrong_);
    askLayout->addWidget(buttons);

    auto* mounted = new QWidget;
    mountedLabel_ = new QLabel(text("passwordPanelAlreadyMounted"));
    mountedLabel_->setWordWrap(true);
    auto* mountedButtons = new QDialogButtonBox;
    auto* show =
        mountedButtons->addButton(text("passwordPanelShowVolume"), QDialogButtonBox::AcceptRole);
    auto* close = mountedButtons->addButton(QDialogButtonBox::Close);
    auto* mountedLayout = new QVBoxLayout(mounted);
    mountedLayout->addWidget(mountedLabel_);
    mountedLayout->addWidget(mountedButtons);

    pages_->addWidget(ask);
    pages_->addWidget(mounted);
    (new QVBoxLayout(this))->addWidget(pages_);
    // Made default only now that it is inside the dialog: made before, the
    // dialog never learnt it, and a later show handed the default to the
    // first auto-default button after the focus, the hidden page's Show
    // Volume, leaving Return with nothing to press.
    apply_->setDefault(true);

    connect(apply_, &QPushButton::clicked, this, [this] { call(actions_.apply, "apply"); });
    connect(manage, &QPushButton::clicked, this, [this] { call(actions_.manage, "manage"); });
    connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(show, &QPushButton::clicked, this, [this] { call(actions_.showVolume, "show"); });
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    connect(users_, &QComboBox::currentIndexChanged, this, [this] {
        if (!fillingUsers_) call(actions_.changeUser, "changeUser");
    });

    // Origin, then 0.02 of the width to either side four times, back: 0.5 s.
    shake_ = new QVariantAnimation(this);
    shake_->setDuration(500);
    shake_->setStartValue(0.0);
    shake_->setEndValue(1.0);
    connect(shake_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        const double t = v.toDouble();
        const int dx = static_cast<int>(std::lround(std::sin(t * 8.0 * M_PI) * 0.02 * width()));
        // Wayland places no windows: the content moves instead.
        if (QGuiApplication::platformName() == "wayland")
            pages_->move(dx, pages_->y());
        else
            move(property("shakeOrigin").toPoint() + QPoint(dx, 0));
    });
    connect(shake_, &QVariantAnimation::finished, this, [this] {
        if (QGuiApplication::platformName() == "wayland")
            pages_->move(0, pages_->y());
        else
            move(property("shakeOrigin").toPoint());
    });
}

void QVPasswordPanel::call(const std::function<void()>& f, const char* what) {
    if (f) platform::runGuarded(what, f);
}

void QVPasswordPanel::reject() {
    if (actions_.cancel)
        call(actions_.cancel, "cancel");
    else
        hide();
}

void QVPasswordPanel::showPage(int page) {
    pages_->setCurrentIndex(page);
}
void QVPasswordPanel::setLabelText(const std::string& text) {
    label_->setText(q(text));
}
void QVPasswordPanel::setUserNames(const std::vector<std::string>& names) {
    fillingUsers_ = true;
    users_->clear();
    for (const auto& n : names) users_->addItem(q(n));
    fillingUsers_ = false;
}
void QVPasswordPanel::selectUserName(const std::string& name) {
    fillingUsers_ = true;
    users_->setCurrentIndex(users_->findText(q(name)));
    fillingUsers_ = false;
}
std::optional<std::string> QVPasswordPanel::selectedUserName() const {
    if (users_->currentIndex() < 0) return std::nullopt;
    return users_->currentText().toStdString();
}
std::string QVPasswordPanel::password() const {
    return password_->text().toStdString();
}
void QVPasswordPanel::setPassword(const std::string& password) {
    password_->setText(q(password));
}
bool QVPasswordPanel::rememberPassword() const {
    return remember_->isEnabled() && remember_->isChecked();
}
void QVPasswordPanel::setRememberPassword(bool on) {
    remember_->setChecked(on);
}
void QVPasswordPanel::setRememberAvailable(bool available, const std::string& reason) {
    rememberAvailable_ = available;
    remember_->setEnabled(available && !unlocking_);
    remember_->setToolTip(q(reason));
    // The box itself says why it is off: a tool tip is seldom seen.
    remember_->setText(available ? rememberText_ : noKeyringText_);
    if (!available) remember_->setChecked(false);
}
void QVPasswordPanel::showPanel() {
    apply_->setDefault(true);
    show();
    bringToFront();
}
void QVPasswordPanel::bringToFront() {
    raise();
    activateWindow();
    password_->setFocus();
}
void QVPasswordPanel::hidePanel() {
    hide();
}
void QVPasswordPanel::shake() {
    if (shake_->state() == QAbstractAnimation::Running) return;
    setProperty("shakeOrigin", pos());
    shake_->start();
}

void QVPasswordPanel::showWrongPassword(bool shown) {
    wrong_->setVisible(shown);
}

void QVPasswordPanel::setUnlocking(bool running) {
    unlocking_ = running;
    for (QWidget* w : std::initializer_list<QWidget*>{users_, password_, apply_})
        w->setEnabled(!running);
    remember_->setEnabled(!running && rememberAvailable_);
    // The password field had the focus until it was turned off; Return
    // must not fall to the next button (Manage) for the next try.
    if (!running && isVisible()) {
        // Turned off, Unlock lost its place as the dialog's default on a
        // real display (the focus passed over it): Return would do nothing.
        apply_->setDefault(true);
        password_->setFocus();
        password_->selectAll();
    }
}
