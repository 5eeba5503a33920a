#pragma once
// The unlock road, one for the main window and the mount panel: a folder
// shown locked has its remembered password tried (the window) or filled in
// for the user to send (the panel); a sent password unlocks it or marks the
// page wrong. No Qt: the page is reached through QVUnlockView.
//
// Key derivation, the database reads and the keychain run on a background
// queue (a folder may demand many records, and a hung keyring or a slow disk
// takes longer); results come back on the main queue. While one runs the page
// is busy and a second submit is ignored. A result for a folder no longer
// shown, or for a controller gone, is dropped and its handle locked again;
// its password is not remembered.
//
// A folder's user name is remembered under "UserName-<uuid>" only together
// with a typed password the store took; a password that came from the store
// is not written again.
//
// Main thread only. The keychain is asked only once it has answered:
// before that the page opens with remembering off, and the remembered
// password is tried (or filled in) when the first answer says it is
// available.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/OwnerToken.h"

class QVFileSystem;
class QVPasswordStore;
namespace platform {
class UserDefaults;
}

class QVUnlockView {
  public:
    virtual ~QVUnlockView() = default;
    // While an unlock runs: the page's fields and button are off.
    virtual void setUnlocking(bool running) = 0;
    // The password page of the shown folder: its user names, the handle's
    // user selected where it is one of them.
    virtual void showPasswordPage(const std::vector<std::string>& users,
                                  const std::string& currentUser) = 0;
    // The remember box, off (with "rememberPasswordUnavailable") where no
    // store answers.
    virtual void setRememberAvailable(bool available) = 0;
    virtual bool rememberPassword() const = 0;
    // What is typed now: a remembered password never replaces it.
    virtual std::string typedPassword() const = 0;
    // The wrong-password mark; shown with a shake.
    virtual void showWrongPassword(bool shown) = 0;
    // In the mark's place, with a shake: why the folder did not open when it
    // was not the password (the folder is busy, or the user name has more
    // records than one unlock tries). showWrongPassword(false) hides it.
    virtual void showUnlockNotice(const std::string& text) = 0;
    // The remembered password of the page's user, to fill the password
    // field and tick the remember box (none: an empty field, the box off).
    // Only where the folder is shown with RememberedPassword::Fill.
    virtual void fillPassword(const std::optional<std::string>& /*remembered*/) {}
    // The handle is unlocked: the browser page.
    virtual void folderDidUnlock() = 0;
    // The folder stays locked after an attempt or none.
    virtual void folderStaysLocked() {}
    // An alert whose only answer ejects the folder.
    virtual void showEjectingAlert(const std::string& title, const std::string& text) = 0;
};

class QVUnlockController {
  public:
    // What a folder just shown does with its remembered password.
    enum class RememberedPassword {
        Try,   // unlock with it at once; the page only when that fails
        Fill,  // hand it to the page (QVUnlockView::fillPassword)
    };

    // The unlock itself, on a background thread. Tests slow it down.
    using UnlockFunction = std::function<bool(QVFileSystem& fs, const std::string& path,
                                              const std::string& password, platform::Error* error)>;

    struct Collaborators {
        QVUnlockView* view = nullptr;                // non-owning, required
        QVPasswordStore* passwords = nullptr;        // non-owning; none remembers nothing
        platform::UserDefaults* defaults = nullptr;  // non-owning, required
        // A folder unlocked: uuid, path, and its created-on-desktop flag (track it).
        std::function<void(const std::string&, const std::string&, bool)> addKnownFolder;
        UnlockFunction unlock;  // QVFileSystem::mountEncryptedFolder when empty
    };

    explicit QVUnlockController(Collaborators c);
    ~QVUnlockController();
    QVUnlockController(const QVUnlockController&) = delete;
    QVUnlockController& operator=(const QVUnlockController&) = delete;

    // The folder shown (none: nothing); what ran for the one before is
    // dropped and the page no longer busy. Then the remembered password of
    // `user` (else of the user remembered for the folder) is tried or
    // filled in.
    void setFolder(std::shared_ptr<QVFileSystem> fs, std::optional<std::string> path,
                   RememberedPassword remembered = RememberedPassword::Try,
                   std::optional<std::string> user = std::nullopt);
    // The page's user changed: with RememberedPassword::Fill, that user's
    // remembered password is filled in. Ignored while an unlock runs.
    void userChanged(const std::optional<std::string>& user);
    // The shown folder was renamed (the ".zel" offer): later unlocks use
    // the new path.
    void folderWasMoved(std::string path);
    // The page's submit: ignored while an unlock runs.
    void submit(const std::string& password, const std::optional<std::string>& user);
    // A password the program has (a folder just made): runs after the
    // unlock running now, unless that one unlocked the folder.
    void unlockWithPassword(const std::string& password, const std::optional<std::string>& user);
    // The shown folder was locked: its password page again.
    void folderWasLocked();

    bool isUnlocking() const { return running_; }
    const std::shared_ptr<QVFileSystem>& fileSystem() const { return fs_; }
    const std::optional<std::string>& folderPath() const { return path_; }

    // The user-defaults key of the user name remembered for a folder.
    static std::string rememberedUserKey(const std::string& uuid);

  private:
    struct Request {
        std::optional<std::string> password;  // none: the remembered one
        std::optional<std::string> user;
        bool remember = false;  // store a typed password that unlocks
        bool lookOnly = false;  // the users for the page, no attempt
        bool fill = false;      // the remembered password for the page, no attempt
        bool keepPage = false;  // with fill: only the password, the users stay
    };
    struct Outcome;

    void start(Request request);
    void finish(Outcome outcome);
    void observeAvailability();
    void availabilityChanged(bool available);
    bool storeAvailable() const;

    Collaborators c_;
    std::shared_ptr<QVFileSystem> fs_;
    std::optional<std::string> path_;
    uint64_t generation_ = 0;
    bool running_ = false;
    // The remembered password was tried for the shown folder.
    bool rememberedTried_ = false;
    bool observing_ = false;
    RememberedPassword remembered_ = RememberedPassword::Try;
    // The password handed to the page: sent back unchanged, it is not
    // stored again.
    std::optional<std::string> filled_;
    // Cleared when the folder changes: work still running for the one
    // before stores nothing.
    std::shared_ptr<std::atomic<bool>> current_;
    std::optional<Request> pending_;
    platform::OwnerToken<QVUnlockController> token_{this};
};
