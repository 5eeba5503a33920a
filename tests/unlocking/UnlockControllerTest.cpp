// The unlock road without widgets, its background work included (so the
// sanitizer run sees the hand-over between the queue and the main thread):
// the remembered password once the keyring answers, a typed one remembered,
// and a result for a folder no longer shown dropped with its handle locked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "FileSystem/QVFileSystem.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/StringTable.h"
#include "support/FolderBuilder.h"
#include "support/TempDir.h"
#include "support/UnlockGate.h"
#include "unlocking/QVUnlockController.h"
#include "utilities/QVPasswordStore.h"

namespace {

// Records each call the controller makes on its view as counters and lists, for the tests to check
// afterwards.
struct View : QVUnlockView {
    int unlocked = 0, staysLocked = 0, alerts = 0, wrongShown = 0;
    bool unlocking = false, remember = false;
    std::vector<std::string> users, notices;
    void setUnlocking(bool running) override { unlocking = running; }
    void showPasswordPage(const std::vector<std::string>& u, const std::string&) override {
        users = u;
    }
    void setRememberAvailable(bool) override {}
    bool rememberPassword() const override { return remember; }
    std::string typedPassword() const override { return {}; }
    // Calls that hide the mark add zero, so only showings are counted.
    void showWrongPassword(bool shown) override { wrongShown += shown; }
    void showUnlockNotice(const std::string& text) override { notices.push_back(text); }
    void folderDidUnlock() override { ++unlocked; }
    void folderStaysLocked() override { ++staysLocked; }
    void showEjectingAlert(const std::string&, const std::string&) override { ++alerts; }
};

// A keyring that answers only once told to, from another thread, as a real
// one does.
struct Store : QVPasswordStore {
    std::mutex mutex;
    std::map<std::string, std::string> items;
    // Starts available; a test sets it false to stand for a keyring that has not answered yet.
    std::atomic<bool> available{true};
    std::function<void(bool)> observer;
    std::atomic<int> lookups{0};
    std::optional<std::string> lookup(const std::string& service, const std::string&) override {
        ++lookups;
        std::lock_guard lock(mutex);
        // Items are keyed by service alone; the account argument is ignored, so the tests put user
        // and folder uuid into the service string.
        auto it = items.find(service);
        return it == items.end() ? std::nullopt : std::optional(it->second);
    }
    bool store(const std::string& service, const std::string&, const std::string& pw) override {
        std::lock_guard lock(mutex);
        items[service] = pw;
        return true;
    }
    bool isAvailable() const override { return available; }
    void observeAvailability(std::function<void(bool)> o) override { observer = std::move(o); }
    void answer() {
        available = true;
        // The observer runs on a fresh thread and is joined, so the controller hears the keyring's
        // answer off the main thread, as from a real one.
        std::thread([o = observer] { o(true); }).join();
    }
};

// Members are destroyed in reverse order, so the controller goes before the gate, store, view and
// defaults that it and the gate's hook point at.
struct Fixture {
    testsupport::TempDir dir{"tessaro-unlock-logic"};
    platform::UserDefaults defaults{(dir / "defaults.json").string()};
    View view;
    Store store;
    testsupport::UnlockGate gate{true};
    std::vector<std::string> known;
    std::unique_ptr<QVUnlockController> controller;

    Fixture() {
        QVUnlockController::Collaborators c;
        c.view = &view;
        c.passwords = &store;
        c.defaults = &defaults;
        c.addKnownFolder = [this](const std::string& uuid, const std::string&, bool) {
            known.push_back(uuid);
        };
        c.unlock = gate.hook();
        controller = std::make_unique<QVUnlockController>(std::move(c));
    }
    ~Fixture() {
        // Releasing first lets a worker blocked in the hook finish before the controller is
        // destroyed; the 50 rounds then run results already posted while view and store still
        // exist.
        gate.release();
        controller.reset();
        pumpUntil([] { return false; }, 50);  // results still under way
    }
    std::string folder(const std::string& name) {
        // Each folder has the single user alice with password secret.
        testsupport::makeEncryptedFolder(dir / name, {{"alice", "secret"}});
        return (dir / name).string();
    }
    static std::string uuid(const std::string& path) {
        // An empty string when no uuid can be read from the folder.
        return QVFileSystem().uuidOfUnmountedVolume(path).value_or("");
    }
    // Each round runs the main queue and sleeps 1 ms, so the default of 20000 rounds gives up
    // after about 20 seconds.
    static bool pumpUntil(const std::function<bool()>& done, int rounds = 20000) {
        for (int i = 0; i < rounds; ++i) {
            platform::pumpMainQueue();
            if (done()) return true;
            usleep(1000);
        }
        return false;
    }
    void settle() {
        // ASSERT_TRUE in a void function returns only from settle(), not from the test.
        ASSERT_TRUE(pumpUntil([&] { return !controller->isUnlocking(); }));
    }
};

TEST(QVUnlockControllerLogic, TheRememberedPasswordIsTriedOnceTheKeyringAnswers) {
    Fixture t;
    const std::string path = t.folder("Kept.zel");
    const std::string id = Fixture::uuid(path);
    // The same service and defaults keys a remembered password is stored under, as the second test
    // checks.
    t.store.items["Tessaro-Mobile-Folder-alice-" + id] = "secret";
    t.defaults.setObject("UserName-" + id, std::string("alice"));
    t.store.available = false;

    auto fs = std::make_shared<QVFileSystem>();
    t.controller->setFolder(fs, path);
    t.settle();
    EXPECT_EQ(t.store.lookups, 0);  // a keyring that has not answered is not asked
    EXPECT_EQ(t.view.users, std::vector<std::string>{"alice"});
    EXPECT_EQ(t.view.unlocked, 0);

    // Once the keyring answers, the controller looks the password up and unlocks through the open
    // gate.
    t.store.answer();
    ASSERT_TRUE(Fixture::pumpUntil([&] { return t.view.unlocked == 1; }));
    t.settle();
    EXPECT_TRUE(fs->isMounted());
    EXPECT_EQ(t.store.lookups, 1);
    EXPECT_EQ(t.known, std::vector<std::string>{id});
    EXPECT_EQ(t.view.wrongShown, 0);
    fs->unmount();
}

TEST(QVUnlockControllerLogic, AWrongPasswordIsMarkedAndARightOneRemembered) {
    Fixture t;
    const std::string path = t.folder("Typed.zel");
    auto fs = std::make_shared<QVFileSystem>();
    t.controller->setFolder(fs, path);
    t.settle();
    EXPECT_EQ(t.gate.calls, 0);  // nothing remembered: nothing tried

    t.view.remember = true;
    // Remember is on, yet a wrong password must leave the keyring empty.
    t.controller->submit("wrong", std::string("alice"));
    t.settle();
    EXPECT_EQ(t.view.wrongShown, 1);
    EXPECT_EQ(t.view.unlocked, 0);
    EXPECT_FALSE(fs->isMounted());
    EXPECT_TRUE(t.store.items.empty());

    t.controller->submit("secret", std::string("alice"));
    t.settle();
    EXPECT_EQ(t.view.unlocked, 1);
    EXPECT_TRUE(fs->isMounted());
    const std::string id = Fixture::uuid(path);
    EXPECT_EQ(t.store.items["Tessaro-Mobile-Folder-alice-" + id], "secret");
    EXPECT_EQ(t.defaults.stringForKey("UserName-" + id), std::optional<std::string>("alice"));
    fs->unmount();
}

// A folder with no user to unlock is refused once, not again at the
// keyring's first answer (each alert ejects a folder when answered).
TEST(QVUnlockControllerLogic, AFolderWithoutUsersIsRefusedOnce) {
    Fixture t;
    const std::string path = (t.dir / "Broken.zel").string();
    std::filesystem::create_directory(path);
    testsupport::writeFile(t.dir / "Broken.zel" / "_QXCFG.MOX", "not a database");
    // Unavailable at first, so the keyring's later answer is a second chance for the controller to
    // refuse the folder.
    t.store.available = false;
    t.controller->setFolder(std::make_shared<QVFileSystem>(), path);
    t.settle();
    EXPECT_EQ(t.view.alerts, 1);
    t.store.answer();
    // Gives any second refusal time to be posted before it is counted.
    Fixture::pumpUntil([] { return false; }, 50);
    t.settle();
    EXPECT_EQ(t.view.alerts, 1);
    // No unlock was ever tried for a folder without users.
    EXPECT_EQ(t.gate.calls, 0);
}

// A folder another program holds locked says so, whether a password was
// tried or not, and is not refused as a folder without users; once free it
// opens.
TEST(QVUnlockControllerLogic, ABusyFolderSaysItIsBusy) {
    Fixture t;
    const std::string path = t.folder("Busy.zel");
    sqlite3* other = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((path + "/_QXCFG.MOX").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    // Another connection holds an exclusive lock on the folder's database for as long as the
    // transaction is open.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string busy = platform::localizedString("folderInUseMsg");
    ASSERT_FALSE(busy.empty());

    auto fs = std::make_shared<QVFileSystem>();
    t.controller->setFolder(fs, path);
    t.settle();
    EXPECT_EQ(t.view.notices, std::vector<std::string>{busy});
    t.controller->submit("secret", std::string("alice"));
    t.settle();
    // The busy notice comes both when the folder is shown and after a tried password.
    EXPECT_EQ(t.view.notices, (std::vector<std::string>{busy, busy}));
    EXPECT_EQ(t.view.wrongShown, 0);
    EXPECT_EQ(t.view.alerts, 0) << "a busy folder is no folder without users";
    EXPECT_FALSE(fs->isMounted());

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // With the lock gone, the same password opens the folder and adds no notice.
    t.controller->submit("secret", std::string("alice"));
    t.settle();
    EXPECT_EQ(t.view.unlocked, 1);
    EXPECT_EQ(t.view.notices.size(), 2u);
    fs->unmount();
}

// An unlock that stopped at the bound on records, or whose password fit a
// damaged record, says so, not "wrong password"; a wrong password is still
// only the mark.
TEST(QVUnlockControllerLogic, RecordRefusalsAreNamed) {
    const struct {
        long code;
        const char* notice;
    } cases[] = {
        {QVFileSystem::kErrorTooManyRecords, "tooManyKeyRecordsMsg"},
        {QVFileSystem::kErrorDamagedRecord, "damagedKeyRecordMsg"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.notice);
        Fixture t;
        const std::string path = t.folder("Crowded.zel");
        QVUnlockController::Collaborators c;
        c.view = &t.view;
        c.passwords = &t.store;
        c.defaults = &t.defaults;
        const long code = k.code;
        // Only "secret" gets the case's record error; any other password gets another code of the
        // same domain, which the test expects to show as the wrong-password mark.
        c.unlock = [code](QVFileSystem&, const std::string&, const std::string& password,
                          platform::Error* error) {
            *error = password == "secret"
                         ? platform::Error{QVFileSystem::kErrorDomain, code, "refused"}
                         : platform::Error{QVFileSystem::kErrorDomain, 1326, "wrong"};
            return false;
        };
        // The new controller replaces the fixture's one and has no addKnownFolder.
        t.controller = std::make_unique<QVUnlockController>(std::move(c));
        t.controller->setFolder(std::make_shared<QVFileSystem>(), path);
        t.settle();
        t.controller->submit("secret", std::string("alice"));
        t.settle();
        EXPECT_EQ(t.view.notices, std::vector<std::string>{platform::localizedString(k.notice)});
        EXPECT_FALSE(platform::localizedString(k.notice).empty()) << "a text of the table";
        EXPECT_EQ(t.view.wrongShown, 0);
        t.controller->submit("other", std::string("alice"));
        t.settle();
        EXPECT_EQ(t.view.wrongShown, 1);
        EXPECT_EQ(t.view.notices.size(), 1u);
        EXPECT_EQ(t.view.users, std::vector<std::string>{"alice"});
    }
}

// Another folder shown, or the controller gone, while an unlock runs: the
// handle is locked again and the typed password not remembered.
TEST(QVUnlockControllerLogic, AResultNoLongerWantedIsDroppedAndItsHandleLocked) {
    for (bool controllerGone : {false, true}) {
        SCOPED_TRACE(controllerGone ? "controller gone" : "other folder");
        Fixture t;
        const std::string a = t.folder("A.zel"), b = t.folder("B.zel");
        auto handle = std::make_shared<QVFileSystem>();
        t.controller->setFolder(handle, a);
        t.settle();
        // With the gate closed, the next unlock blocks in the hook until released.
        t.gate.close();
        t.view.remember = true;
        t.controller->submit("secret", std::string("alice"));
        // Waits until the worker has entered the hook, so the change below happens while the
        // unlock runs.
        ASSERT_TRUE(Fixture::pumpUntil([&] { return t.gate.calls == 1; }));
        t.controller->submit("secret", std::string("alice"));  // ignored while one runs
        if (controllerGone)
            t.controller.reset();
        else
            t.controller->setFolder(std::make_shared<QVFileSystem>(), b);
        // The mount now runs and succeeds, but its result is no longer wanted.
        t.gate.release();
        // The dropped result was the last holder of the handle but ours.
        ASSERT_TRUE(Fixture::pumpUntil([&] { return handle.use_count() == 1; }));
        if (t.controller) t.settle();
        // The successful mount has been undone by the time the result is dropped.
        EXPECT_FALSE(handle->isMounted());
        EXPECT_EQ(t.gate.calls, 1);
        EXPECT_EQ(t.view.unlocked, 0);
        EXPECT_TRUE(t.known.empty());
        // Remember was on, yet the dropped result stored nothing.
        EXPECT_TRUE(t.store.items.empty());
    }
}

}  // namespace
