/*
 * A stay-on-top dialog that carries out QVPasswordPanelView with two stacked pages: page 0 asks
 * for the user, the password and whether to remember it, and page 1 offers to show a volume that
 * is already mounted. The controller drives it through the view overrides. Button clicks and
 * user-made user changes go to the callbacks given to setActions; each runs through
 * platform::runGuarded and is skipped while empty. Escape, Cancel and Close all go through reject.
 * setUnlocking and setRememberAvailable share state, so the remember box is enabled only while
 * neither forbids it.
 */
#pragma once
// The mount controller's floating password panel: the folder's users, the
// password, the remember box, and a page for a folder that is mounted
// already. Above other windows; a wrong password shakes it and says so.

#include <QDialog>
#include <functional>
#include <string>

#include "mounting/QVFuseLoopbackController.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVariantAnimation;

class QVPasswordPanel : public QDialog, public QVPasswordPanelView {
  public:
    struct Actions {
        std::function<void()> apply;   // closePasswordPrompt(true)
        // Run by Escape, Cancel and Close through reject; while it is empty, these only hide the
        // panel.
        std::function<void()> cancel;  // closePasswordPrompt(false)
        std::function<void()> changeUser;
        std::function<void()> manage;      // manageSelectedFolderInGUI
        std::function<void()> showVolume;  // navigateToSelectedMountedVolume
    };
    QVPasswordPanel(std::function<std::string(const std::string&)> localized,
                    QWidget* parent = nullptr);
    void setActions(Actions actions) { actions_ = std::move(actions); }

    void showPage(int page) override;
    void setLabelText(const std::string& text) override;
    void setUserNames(const std::vector<std::string>& names) override;
    void selectUserName(const std::string& name) override;
    std::optional<std::string> selectedUserName() const override;
    std::string password() const override;
    void setPassword(const std::string& password) override;
    // False while the box is disabled, even if it is ticked.
    bool rememberPassword() const override;
    void setRememberPassword(bool on) override;
    void setRememberAvailable(bool available, const std::string& reason) override;
    void showPanel() override;
    void bringToFront() override;
    void hidePanel() override;
    void shake() override;
    void setUnlocking(bool running) override;
    void showWrongPassword(bool shown) override;

    QStackedWidget* pages() const { return pages_; }
    QComboBox* userPopup() const { return users_; }
    QLineEdit* passwordField() const { return password_; }
    QCheckBox* rememberBox() const { return remember_; }
    QPushButton* applyButton() const { return apply_; }
    QLabel* wrongPasswordLabel() const { return wrong_; }
    QVariantAnimation* shakeAnimation() const { return shake_; }

  protected:
    void reject() override;

  private:
    void call(const std::function<void()>& f, const char* what);

    Actions actions_;
    QStackedWidget* pages_;
    QLabel* label_;
    QComboBox* users_;
    QLineEdit* password_;
    QCheckBox* remember_;
    QPushButton* apply_;
    QLabel* mountedLabel_;
    QLabel* wrong_;
    QVariantAnimation* shake_;
    // Set while setUserNames or selectUserName fill the popup, so that their index changes do not
    // run changeUser.
    bool fillingUsers_ = false;
    bool unlocking_ = false;
    bool rememberAvailable_ = true;
    QString rememberText_, noKeyringText_;
};
