/*
 * Checks creating, unlocking and managing users of an encrypted folder whose keys live in the
 * SQLite database _QXCFG.MOX, by calling the folder API and then reading or tampering with that
 * database directly. The request and login helpers build the two kinds of authentication request,
 * while rows and execBound open the database outside the folder code to compare or alter stored
 * records. The EncryptedFolder fixture gives each test a fresh temporary directory and restores
 * the working directory afterwards. GoldenFolder replaces the random source with recorded bytes so
 * that created folders can be compared byte for byte with stored reference folders.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Crypto/CipherTable.h"
#include "Crypto/Prng.h"
#include "folder/KeyDerivation.h"
#include "folder/MoxEncryptedFolder.h"
#include "folder/ZelFsReader.h"
#include "support/FolderBuilder.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Lowercase hex of n bytes, high nibble first, so {0xA5, 0x01} gives "a501"; keys are compared as
// hex strings so that a failure prints the differing bytes.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

// Builds a password request for CreateNew or AddUser: userId and sid both copy the name, and an
// empty display falls back to the name, so request("bob", "b-pw") stores DispName "bob".
std::unique_ptr<MoxAuthentication> request(const std::string& name, const std::string& password,
                                           uint32_t hashId = 0x2000000, uint32_t cipherId = 1,
                                           const std::string& display = "") {
    auto r = std::make_unique<MoxAuthentication>();
    r->type = kMoxAuthTypePassword;
    r->keyType = kMoxKeyTypeUserPassword;
    r->SetName(name.c_str());
    r->SetPassword(password.c_str());
    r->userId = name;
    r->sid = name;
    r->displayName = display.empty() ? name : display;
    r->hashId = hashId;
    r->cipherId = cipherId;
    return r;
}

// Connect needs only name and password.
std::unique_ptr<MoxAuthentication> login(const std::string& name, const std::string& password) {
    // Sets only key type, name and password; type, hash and cipher keep MoxAuthentication's
    // defaults, which Connect is expected to ignore.
    auto r = std::make_unique<MoxAuthentication>();
    r->keyType = kMoxKeyTypePassword;
    r->SetName(name.c_str());
    r->SetPassword(password.c_str());
    return r;
}

// Returns each result row as its columns joined by '|', with NULL columns as "NULL"; for example
// "SELECT KeyId, KeyType" yields "<id>|32". A statement that fails to prepare yields a single
// "error: ..." entry, so a comparison fails visibly instead of matching an empty result.
std::vector<std::string> rows(const std::string& db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const unsigned char* t = sqlite3_column_text(s, i);
                // Appends the separator before every column except the first.
                if (i) row += '|';  // not a chain of operator+: GCC 12 -O3 -Wrestrict
                row += t ? (const char*)t : "NULL";
            }
            out.push_back(row);
        }
    } else {
        out.push_back(std::string("error: ") + sqlite3_errmsg(h));
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return out;
}

// Runs one statement with text bindings on a database; "" or SQLite's error.
std::string execBound(const std::string& db, const std::string& sql,
                      const std::vector<std::string>& values) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string err;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(s, (int)i + 1, values[i].c_str(), -1, SQLITE_TRANSIENT);
        // An UPDATE finishes with SQLITE_DONE; any other step result, including a returned row, is
        // reported as SQLite's message.
        if (sqlite3_step(s) != SQLITE_DONE) err = sqlite3_errmsg(h);
    } else {
        err = sqlite3_errmsg(h);
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return err;
}

// Lets FolderPtr release a connection with reset() partway through a test, so the next connect
// sees only what was persisted.
struct FolderDeleter {
    void operator()(CMoxEncryptedFolder* f) const { delete f; }
};
using FolderPtr = std::unique_ptr<CMoxEncryptedFolder, FolderDeleter>;

// Each test gets its own TempDir in dir; cwd is saved in SetUp and restored in TearDown, so a test
// that changes directory cannot affect later tests.
class EncryptedFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char buf[PATH_MAX];
        ASSERT_TRUE(getcwd(buf, sizeof buf));
        cwd = buf;
    }
    // chdir's result is discarded on purpose; the cast with ! silences the unused-result warning.
    void TearDown() override { (void)!chdir(cwd.c_str()); }

    std::string folder() const { return dir.path().string(); }
    // The configuration database always sits at the folder root under this exact name.
    std::string db() const { return (dir.path() / "_QXCFG.MOX").string(); }

    // err starts at 1, so a CreateNew that returns without writing err fails the zero check. Every
    // folder made here gets the created-on-Mac flag set, which is why CreatedOnMacFlagDefaultsOff
    // calls CreateNew directly.
    FolderPtr create(std::vector<MoxAuthentication*> reqs, uint32_t cipherId = 1,
                     MoxNewFolderInfo* info = nullptr) {
        uint32_t err = 1;
        FolderPtr f(CMoxEncryptedFolder::CreateNew(folder().c_str(), cipherId, reqs, &err, info));
        EXPECT_TRUE(f) << "error " << err;
        EXPECT_EQ(0u, err);
        if (f) {
            EXPECT_TRUE(f->SetCreatedOnMacFlag(true));
        }
        return f;
    }
    // The login request lives only for the Connect call and is destroyed on return.
    FolderPtr connect(const std::string& name, const std::string& password, uint32_t* err) {
        auto r = login(name, password);
        return FolderPtr(CMoxEncryptedFolder::Connect(folder().c_str(), r.get(), err));
    }

    std::string cwd;
    testsupport::TempDir dir;
};

}  // namespace

TEST_F(EncryptedFolder, CreateConnectAndManageUsers) {
    // Creates with the same cipher id, 512, that the folder must report back afterwards, and with
    // a display name that differs from the login name.
    auto alice = request("alice", "a-pw", 0x4000000, 512, "Alice A");
    MoxNewFolderInfo info;
    FolderPtr made = create({alice.get()}, 512, &info);
    ASSERT_TRUE(made);
    EXPECT_EQ(512u, made->GetCryptAlgo());
    EXPECT_EQ(kMoxPermsAdministrator, made->GetPermissions());
    EXPECT_STREQ("alice", made->GetAuthenticatedUserId());
    EXPECT_STREQ("Alice A", made->GetAuthenticatedUser());
    EXPECT_EQ(folder() + "/", made->GetPath());
    EXPECT_EQ(db(), made->GetConfigDbPath());
    EXPECT_TRUE(made->GetCreatedOnMacFlag());
    // CreateNew reports the one key record it made; that record's KeyId is the GUID the creator is
    // authenticated as.
    ASSERT_EQ(1u, info.keys.size());
    EXPECT_STREQ(made->GetAuthenticatedGuid(), info.keys[0]->KeyId);
    EXPECT_EQ(36u, info.volumeId.size());
    EXPECT_FALSE(info.recoveryId.empty());
    // The folder key is saved as hex before the connection closes, so later unlocks by other users
    // can be checked against it.
    const std::string key = hex(made->GetKey()->bytes, 100);
    made.reset();

    uint32_t err = 1;
    // Connecting as "ALICE" to a record stored as "alice" shows that names match without regard to
    // case.
    FolderPtr f = connect("ALICE", "a-pw", &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(0u, err);
    EXPECT_EQ(key, hex(f->GetKey()->bytes, 100));
    char here[PATH_MAX];
    EXPECT_EQ(cwd, getcwd(here, sizeof here));  // connecting never moves the process

    // Added users share the folder key under their own password.
    auto bob = request("bob", "b-pw");
    MoxKeyData* bobRecord = nullptr;
    // AddUser hands the new record out through bobRecord, and the caller takes ownership of it.
    ASSERT_TRUE(f->AddUser(bob.get(), kMoxPermsUser, &bobRecord));
    std::unique_ptr<MoxKeyData> bobOwned(bobRecord);
    ASSERT_TRUE(bobRecord);
    std::vector<MoxKeyData*> users;
    // GetUsers returns records in table order, so index 1 is bob; the caller deletes each of them.
    ASSERT_TRUE(f->GetUsers(users));
    ASSERT_EQ(2u, users.size());
    EXPECT_STREQ("bob", users[1]->UserId);
    EXPECT_STREQ("bob", users[1]->Sid);
    EXPECT_EQ(kMoxPermsUser, users[1]->Perms);
    for (auto* u : users) delete u;
    std::string bobId = bobRecord->KeyId;
    std::string aliceId = f->GetAuthenticatedGuid();
    // The permission change is persisted and is checked after bob reconnects below.
    ASSERT_TRUE(f->UpdateUserPermissions(bobId.c_str(), kMoxPermsAdministrator));
    f.reset();

    FolderPtr asBob = connect("bob", "b-pw", &err);
    ASSERT_TRUE(asBob) << err;
    EXPECT_EQ(key, hex(asBob->GetKey()->bytes, 100));
    EXPECT_EQ(kMoxPermsAdministrator, asBob->GetPermissions());
    EXPECT_STREQ("bob", asBob->GetAuthenticatedUserId());
    // A password that exists in the folder but belongs to another user still fails as a logon
    // failure.
    EXPECT_FALSE(connect("bob", "a-pw", &err));
    EXPECT_EQ(kMoxErrLogonFailure, err);

    // Once alice is deleted, bob's record is the only one left and cannot be removed.
    ASSERT_TRUE(asBob->DeleteUser(aliceId.c_str()));
    EXPECT_FALSE(asBob->DeleteUser(bobId.c_str())) << "the last key record must stay";
    EXPECT_EQ(kMoxErrLastKey, asBob->GetError());
    asBob.reset();
    EXPECT_FALSE(connect("alice", "a-pw", &err));
    EXPECT_TRUE(connect("bob", "b-pw", &err));
    // integrity_check returns the single row "ok" when the database is consistent.
    EXPECT_EQ(std::vector<std::string>{"ok"}, rows(db(), "PRAGMA integrity_check"));
}

// Records of KeyType 1 are tried before those of KeyType 32, whatever their
// order in the table: of two records that both open, the KeyType 1 one wins.
TEST_F(EncryptedFolder, PasswordRecordsBeforeUserRecords) {
    auto alice = request("alice", "pw");
    FolderPtr f = create({alice.get()});
    ASSERT_TRUE(f);
    const std::string first = f->GetAuthenticatedGuid();
    // A second record of the name, as another writer of the format may
    // store one (adding a user refuses a name the folder has).
    auto same = request("alice", "pw", 0x10000, 1);
    // Stored with KeyType 1, so this record ranks ahead of the creator's KeyType 32 record.
    same->keyType = kMoxKeyTypePassword;
    CMoxAuthenticator auth;
    // GetKey wraps the open folder's key under this request's password; AddKey then inserts the
    // record directly, bypassing the duplicate-name check that AddUser applies.
    std::unique_ptr<MoxKeyData> owned(auth.GetKey(same.get(), f->GetKey()));
    ASSERT_TRUE(owned);
    MoxKeyData* added = owned.get();
    added->Perms = kMoxPermsUser;
    ASSERT_TRUE(f->GetConfigDatabase()->AddKey(added));
    EXPECT_FALSE(f->AddUser(same.get(), kMoxPermsUser)) << "a name the folder has";
    EXPECT_EQ((uint32_t)EEXIST, f->GetError());
    f.reset();
    // In rowid order the creator's record comes first and the added one last, so table position
    // alone would have picked the creator.
    EXPECT_EQ((std::vector<std::string>{first + "|32", std::string(added->KeyId) + "|1"}),
              rows(db(), "SELECT KeyId, KeyType FROM Keys ORDER BY rowid"));

    uint32_t err = 1;
    FolderPtr c = connect("Alice", "pw", &err);
    ASSERT_TRUE(c) << err;
    EXPECT_STREQ(added->KeyId, c->GetAuthenticatedGuid());
    EXPECT_EQ(kMoxKeyTypePassword, c->GetAuthenticatedKeyType());
    EXPECT_EQ(kMoxPermsUser, c->GetPermissions());
}

TEST_F(EncryptedFolder, WrongPasswordChangesNothing) {
    auto alice = request("alice", "right");
    create({alice.get()}).reset();
    // The whole database file is read before and after, so any write, even to an unrelated page,
    // shows as a difference.
    const std::string before = testsupport::readFile(db());
    uint32_t err = 0;
    EXPECT_FALSE(connect("alice", "wrong", &err));
    EXPECT_EQ(kMoxErrLogonFailure, err);
    EXPECT_FALSE(connect("mallory", "right", &err));
    EXPECT_EQ(kMoxErrLogonFailure, err);
    EXPECT_EQ(before, testsupport::readFile(db()));
    // Besides the database, no journal or other file may be left in the folder.
    EXPECT_EQ(std::vector<std::string>{"_QXCFG.MOX"}, [&] {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
        return names;
    }());
}

// A wrapped key that is not the record's own (swapped with another user's,
// edited or decayed in its first block) unwraps to bytes that name no folder
// key of the cipher that opened the verifier: the unlock is refused as a
// damaged record, for every folder cipher, and nothing is written.
TEST_F(EncryptedFolder, DamagedWrappedKeysRefuseTheUnlock) {
    // The three kinds of damage applied to a wrapped key; each runs against a folder of its own.
    enum Damage { kSwapped, kCipherIdEdited, kKeyByteDecayed };
    const struct {
        const char* name;
        Damage damage;
    } damages[] = {
        {"swapped with another user's", kSwapped},
        {"cipher id edited", kCipherIdEdited},
        {"a key byte of the first block decayed", kKeyByteDecayed},
    };
    // Only table rows with a folder cipher id take part.
    for (const poi_crypto_api::CipherEntry& cipher : poi_crypto_api::kCipherTable) {
        if (!cipher.folderCipherId) continue;
        for (const auto& d : damages) {
            SCOPED_TRACE(std::string(cipher.displayName) + ", " + d.name);
            testsupport::TempDir t;
            // makeEncryptedFolder builds a two-user folder with the given cipher, so the records
            // are damaged in a copy separate from the fixture's directory.
            const fs::path box = t / "box.zel";
            ASSERT_TRUE(testsupport::makeEncryptedFolder(box, {{"alice", "a-pw"}, {"bob", "b-pw"}},
                                                         cipher.folderCipherId));
            const std::string dbPath = (box / "_QXCFG.MOX").string();
            // Reads a user's EK field in its stored text form; a missing row gives an empty
            // string.
            auto ekOf = [&](const char* user) {
                auto r =
                    rows(dbPath, std::string("SELECT EK FROM Keys WHERE UserId = '") + user + "'");
                return r.empty() ? std::string() : r[0];
            };
            const std::string aliceEk = ekOf("alice"), bobEk = ekOf("bob");
            const char* update = "UPDATE Keys SET EK = ?1 WHERE UserId = ?2";
            if (d.damage == kSwapped) {
                // Both EK values are read before either update, so the swap uses the original
                // fields.
                ASSERT_EQ("", execBound(dbPath, update, {bobEk, "alice"}));
                ASSERT_EQ("", execBound(dbPath, update, {aliceEk, "bob"}));
            } else {
                uint8_t ek[kMoxBlobSize];
                ASSERT_EQ((long)kMoxWrappedKeyLength,
                          MoxDecodeKeyField(aliceEk.c_str(), ek, sizeof ek));
                // The test flips the low bit of byte 0 for the edited cipher id and of byte 5 for
                // a decayed key byte of the first block, then re-encodes the field in the stored
                // text form.
                ek[d.damage == kCipherIdEdited ? 0 : 5] ^= 0x01;
                ASSERT_EQ("", execBound(dbPath, update,
                                        {MoxEncodeKeyField(ek, kMoxWrappedKeyLength), "alice"}));
            }
            const std::string before = testsupport::readFile(dbPath);
            // Connect must return a folder exactly when it reports no error.
            auto attempt = [&](const char* name, const char* password) {
                auto r = login(name, password);
                uint32_t err = 0;
                FolderPtr f(CMoxEncryptedFolder::Connect(box.c_str(), r.get(), &err));
                EXPECT_EQ(f == nullptr, err != 0);
                return err;
            };
            // The right password opens the verifier, so the damaged key is found and reported as
            // damaged rather than as a logon failure.
            EXPECT_EQ(kMoxErrDamagedRecord, attempt("alice", "a-pw"));
            // A wrong password fails at the verifier before the wrapped key is examined, so the
            // damage is never reached.
            EXPECT_EQ(kMoxErrLogonFailure, attempt("alice", "b-pw")) << "a wrong password";
            // Bob's record is damaged only when keys were swapped; otherwise his unlock succeeds.
            EXPECT_EQ(d.damage == kSwapped ? kMoxErrDamagedRecord : 0u, attempt("bob", "b-pw"));
            EXPECT_EQ(before, testsupport::readFile(dbPath)) << "the database was written";
        }
    }
}

// Two programs adding one user name at once: the name is checked in the
// insert's transaction, so one stores it and the other is told it exists.
TEST_F(EncryptedFolder, OneNameAddedTwiceAtOnceIsStoredOnce) {
    // Two connections in one process stand in for two programs sharing the database file.
    auto alice = request("alice", "pw");
    create({alice.get()}).reset();
    uint32_t err = 0;
    FolderPtr first = connect("alice", "pw", &err);
    FolderPtr second = connect("alice", "pw", &err);
    ASSERT_TRUE(first && second) << err;
    constexpr int kRounds = 15;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "user" + std::to_string(round);
        // The barrier releases both threads together, so the two AddUser calls overlap as closely
        // as the scheduler allows; fifteen rounds give the race repeated chances to show.
        std::barrier start(2);
        bool added[2] = {};
        uint32_t errors[2] = {};
        auto add = [&](int i, CMoxEncryptedFolder* f) {
            // The second spells the name in capitals: one name to unlocking.
            std::string spelt = name;
            // The second thread upper-cases the name; since unlocking ignores case, "user3" and
            // "USER3" count as one name.
            if (i) std::transform(spelt.begin(), spelt.end(), spelt.begin(), ::toupper);
            auto r = request(spelt, "pw" + std::to_string(i));
            start.arrive_and_wait();
            added[i] = f->AddUser(r.get(), kMoxPermsUser);
            errors[i] = f->GetError();
        };
        std::thread other(add, 1, second.get());
        add(0, first.get());
        other.join();
        // Exactly one add succeeds; the loser gets EEXIST and the winner reports no error.
        EXPECT_NE(added[0], added[1]);
        EXPECT_EQ((uint32_t)EEXIST, errors[added[0] ? 1 : 0]);
        EXPECT_EQ(0u, errors[added[0] ? 0 : 1]);
    }
    // With alice and fifteen added names there are 16 rows and 16 distinct lower-cased names; a
    // duplicate would make the first count larger than the second.
    EXPECT_EQ(
        std::vector<std::string>{std::to_string(kRounds + 1) + "|" + std::to_string(kRounds + 1)},
        rows(db(), "SELECT count(*), count(DISTINCT lower(UserId)) FROM Keys"));
}

// Connecting to a directory without a database reports ENOENT and creates nothing, and the same
// error comes back for a directory that does not exist.
TEST_F(EncryptedFolder, ConnectWithoutDatabase) {
    uint32_t err = 0;
    EXPECT_FALSE(connect("a", "b", &err));
    EXPECT_EQ((uint32_t)ENOENT, err);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    auto r = login("a", "b");
    EXPECT_FALSE(CMoxEncryptedFolder::Connect((folder() + "/missing").c_str(), r.get(), &err));
    EXPECT_EQ((uint32_t)ENOENT, err);
}

// CreateNew only takes an empty directory and leaves it unchanged whenever
// it refuses.
TEST_F(EncryptedFolder, CreateNewRefusals) {
    auto ok = request("u", "p");
    auto badHash = request("u", "p", 0x80000);
    auto saved = request("u", "p");
    // A saved-password request cannot be used to create a folder.
    saved->type = kMoxAuthTypeSavedPassword;
    struct Case {
        const char* name;
        const char* existing;  // file put in the directory first, or null
        uint32_t cipherId;
        std::vector<MoxAuthentication*> requests;
        uint32_t error;
    };
    const Case cases[] = {
        {"already encrypted", "_QXCFG.MOX", 1, {ok.get()}, EEXIST},
        {"already encrypted, other case", "_qxcfg.mox", 1, {ok.get()}, EEXIST},
        {"plain files", "notes.txt", 1, {ok.get()}, ENOTEMPTY},
        // The name of an interrupted creation, but not its database: the user's own file.
        {"file named like a leftover", "_QXCFG.MOX-new", 1, {ok.get()}, ENOTEMPTY},
        {"file named like a leftover journal", "_qxcfg.mox-NEW-journal", 1, {ok.get()}, ENOTEMPTY},
        {"unknown hash", nullptr, 1, {ok.get(), badHash.get()}, kMoxErrInvalidParameter},
        {"unknown cipher", nullptr, 7, {ok.get()}, kMoxErrInvalidParameter},
        {"saved-password request", nullptr, 1, {saved.get()}, kMoxErrInvalidParameter},
        {"no users", nullptr, 1, {}, kMoxErrInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir d;
        // The existing file gets known contents, so the check below can tell it was left
        // untouched.
        if (c.existing) testsupport::writeFile(d / c.existing, "keep me");
        uint32_t err = 0;
        EXPECT_FALSE(
            CMoxEncryptedFolder::CreateNew(d.path().c_str(), c.cipherId, c.requests, &err));
        EXPECT_EQ(c.error, err);
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename());
        // After a refusal, the directory lists exactly the file put there first, or nothing at
        // all.
        EXPECT_EQ(c.existing ? std::vector<std::string>{c.existing} : std::vector<std::string>{},
                  names);
        if (c.existing) {
            EXPECT_EQ("keep me", testsupport::readFile(d / c.existing));
        }
    }
}

// A creation killed half-way (database made, no key record yet) leaves
// neither a folder nor anything that blocks the next attempt.
TEST_F(EncryptedFolder, KilledCreationIsRetried) {
    // The pipe lets the child tell the parent that creation has reached its first random draw.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child's random source writes one byte to the pipe and then stalls in pause() until it is
    // killed, freezing creation at that point.
    if (child == 0) {
        // The folder key is drawn after the database and its ids are written.
        CPrng::ScopedSource stall([&](uint8_t*, size_t) {
            char c = 1;
            (void)!write(ready[1], &c, 1);
            pause();
        });
        auto u = request("u", "p");
        uint32_t err = 0;
        CMoxEncryptedFolder::CreateNew(folder().c_str(), 1, {u.get()}, &err);
        // _exit skips atexit handlers and gtest teardown in the forked child.
        _exit(0);
    }
    // The parent closes its copy of the write end, so read returns as soon as the child signals.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // The kill leaves the database under its build name, not under _QXCFG.MOX.
    ASSERT_TRUE(fs::exists(dir / kMoxConfigDbBuildName));

    uint32_t err = 0;
    // Without a database under the final name the folder does not exist, so connect reports
    // ENOENT.
    EXPECT_FALSE(connect("u", "p", &err));
    EXPECT_EQ((uint32_t)ENOENT, err);
    auto u = request("u", "p");
    FolderPtr f = create({u.get()});
    ASSERT_TRUE(f);
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // A new creation succeeds and leaves only the final database, with no trace of the killed
    // attempt.
    EXPECT_EQ(std::vector<std::string>{"_QXCFG.MOX"}, names);
}

TEST_F(EncryptedFolder, CreatedOnMacFlagDefaultsOff) {
    auto u = request("u", "p");
    uint32_t err = 0;
    // CreateNew is called directly, since the fixture's create would set the flag.
    FolderPtr f(CMoxEncryptedFolder::CreateNew(folder().c_str(), 2, {u.get()}, &err));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->GetCreatedOnMacFlag());
    ASSERT_TRUE(f->SetCreatedOnMacFlag(true));
    EXPECT_TRUE(f->GetCreatedOnMacFlag());
    // The flag is stored as the text "1" in the Props table.
    EXPECT_EQ(std::vector<std::string>{"1"},
              rows(db(), "SELECT PropValue FROM Props WHERE PropId = 'isLumenProtectionEnabled'"));
}

// Reference folders built by tests/folder/tools/make_golden_folders.py from
// fixed random bytes with hashlib and the openssl command.
class GoldenFolder : public EncryptedFolder {
  protected:
    // cases.json lists each reference folder with its cipher, users and folder key.
    static nlohmann::json cases() {
        std::ifstream in(fs::path(TESSARO_TEST_DATA) / "golden" / "cases.json");
        return nlohmann::json::parse(in);
    }
    // Decodes a hex string two characters at a time, so "a0ff" gives {0xA0, 0xFF}; it also decodes
    // the file's plain text further down.
    static std::vector<uint8_t> folderKey(const nlohmann::json& c) {
        std::string h = c["folderKey"];
        std::vector<uint8_t> b;
        for (size_t i = 0; i < h.size(); i += 2)
            b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
        return b;
    }
};

TEST_F(GoldenFolder, ReferenceFoldersOpen) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c["name"].get<std::string>());
        fs::path golden =
            fs::path(TESSARO_TEST_DATA) / "golden" / c["name"].get<std::string>() / "_QXCFG.MOX";
        // The reference database is copied into the fixture's folder, so connect opens it in
        // place.
        fs::copy_file(golden, db(), fs::copy_options::overwrite_existing);
        std::vector<uint8_t> key = folderKey(c);
        for (const auto& u : c["users"]) {
            uint32_t err = 1;
            FolderPtr f = connect(u["name"], u["password"], &err);
            ASSERT_TRUE(f) << u["name"] << " error " << err;
            EXPECT_EQ(hex(key.data(), 100), hex(f->GetKey()->bytes, 100));
            EXPECT_EQ(c["cipherId"].get<uint32_t>(), f->GetCryptAlgo());
            EXPECT_EQ(u["displayName"].get<std::string>(), f->GetAuthenticatedUser());
            EXPECT_TRUE(f->GetCreatedOnMacFlag());
            f.reset();
            // The same password with one extra character must be refused.
            EXPECT_FALSE(connect(u["name"], u["password"].get<std::string>() + "!", &err));
        }
        // Connecting must not rewrite the reference database.
        EXPECT_EQ(testsupport::readFile(golden), testsupport::readFile(db()));
    }
}

TEST_F(GoldenFolder, CreatedFoldersMatchReference) {
    for (const auto& c : cases()) {
        const std::string name = c["name"];
        SCOPED_TRACE(name);
        testsupport::TempDir d;
        std::string random =
            testsupport::readFile(fs::path(TESSARO_TEST_DATA) / "golden" / name / "random.bin");
        size_t at = 0;
        // Hands out random.bin in order and zeros once it runs out; the check below requires
        // creation to consume exactly all of it.
        CPrng::ScopedSource source([&](uint8_t* dst, size_t len) {
            for (size_t i = 0; i < len; ++i)
                dst[i] = at < random.size() ? (uint8_t)random[at++] : 0;
        });
        std::vector<std::unique_ptr<MoxAuthentication>> reqs;
        std::vector<MoxAuthentication*> ptrs;
        for (const auto& u : c["users"]) {
            reqs.push_back(
                request(u["name"], u["password"], u["hashId"], c["cipherId"], u["displayName"]));
            ptrs.push_back(reqs.back().get());
        }
        uint32_t err = 1;
        FolderPtr f(CMoxEncryptedFolder::CreateNew(d.path().c_str(), c["cipherId"], ptrs, &err));
        ASSERT_TRUE(f) << err;
        EXPECT_EQ(random.size(), at) << "random bytes spent differently";
        EXPECT_TRUE(f->SetCreatedOnMacFlag(true));
        std::vector<uint8_t> key = folderKey(c);
        EXPECT_EQ(hex(key.data(), 100), hex(f->GetKey()->bytes, 100));
        f.reset();

        std::string mine = (d.path() / "_QXCFG.MOX").string();
        std::string ref = (fs::path(TESSARO_TEST_DATA) / "golden" / name / "_QXCFG.MOX").string();
        // KeyId is left out of the comparison, as are Props other than the two named ones.
        const char* keys =
            "SELECT KeyType, DispName, Perms, GroupId, UserId, SID, KeySpec, EK, PV FROM Keys "
            "ORDER BY rowid";
        EXPECT_EQ(rows(ref, keys), rows(mine, keys));
        const char* schema = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
        EXPECT_EQ(rows(ref, schema), rows(mine, schema));
        const char* fixed =
            "SELECT PropId, PropValue FROM Props WHERE PropId IN ('DbVersion', "
            "'isLumenProtectionEnabled') ORDER BY PropId";
        EXPECT_EQ(rows(ref, fixed), rows(mine, fixed));
        EXPECT_EQ(rows(ref, "SELECT * FROM Groups"), rows(mine, "SELECT * FROM Groups"));
    }
}

// Every folder cipher of the cipher table with every key derivation of its
// table, end to end: made from the reference case's random bytes, unlocked,
// written in two requests of which the second crosses a sector boundary,
// locked, unlocked again and read back; the file's bytes are the
// reference's, and the reference folder opens and reads. A row added to
// either table without a reference folder fails here.
TEST_F(GoldenFolder, EveryCipherAndDerivationEndToEnd) {
    const fs::path data = fs::path(TESSARO_TEST_DATA) / "golden";
    // Maps (cipher id, first user's hash id) to the reference case; only cases that carry a file
    // take part.
    std::map<std::pair<uint32_t, uint32_t>, nlohmann::json> reference;
    for (const auto& c : cases())
        if (c.contains("file")) reference[{c["cipherId"], c["users"][0]["hashId"]}] = c;
    // Unlocks `dir` as the case's user, runs `use` on its reader, locks it.
    auto unlocked = [](const fs::path& root, const nlohmann::json& user, uint32_t* hashId,
                       const std::function<void(CZelFsReader&)>& use) {
        auto r = login(user["name"], user["password"]);
        uint32_t err = 1;
        std::shared_ptr<CMoxEncryptedFolder> folder(
            CMoxEncryptedFolder::Connect(root.c_str(), r.get(), &err));
        ASSERT_TRUE(folder) << "error " << err;
        *hashId = folder->GetAuthenticatedHashId();
        CZelFsReader reader;
        reader.setEncryptedFolder(folder);
        ASSERT_EQ(0u, reader.OpenEncryptedVolume(root.string(), nullptr, false));
        use(reader);
        reader.CloseVolume();
    };
    // Reads at most 4096 bytes from offset 0 and shrinks the buffer to what was read.
    auto readAll = [](CZelFsReader& reader, const std::string& name, std::string* out) {
        auto h = reader.OpenFile(name, true, false);
        ASSERT_TRUE(h);
        out->assign(4096, '\0');
        size_t got = 0;
        ASSERT_TRUE(reader.ReadFileAt(h, 0, out->data(), out->size(), &got));
        out->resize(got);
        EXPECT_TRUE(reader.CloseFile(h));
    };
    for (const poi_crypto_api::CipherEntry& cipher : poi_crypto_api::kCipherTable) {
        if (!cipher.folderCipherId) continue;
        for (const KdfEntry& kdf : g_HashAlgos) {
            SCOPED_TRACE(std::string(cipher.displayName) + " / " + kdf.name + " " +
                         std::to_string(kdf.hashId));
            auto it = reference.find({cipher.folderCipherId, kdf.hashId});
            ASSERT_NE(it, reference.end())
                << "no reference folder: run tests/folder/tools/make_golden_folders.py";
            const nlohmann::json& c = it->second;
            const nlohmann::json& user = c["users"][0];
            std::string plain;
            // The file's plain text is stored as hex in the case and decoded with the folder-key
            // helper.
            for (const uint8_t b : folderKey({{"folderKey", c["file"]["plain"]}}))
                plain += static_cast<char>(b);
            // The first write covers bytes 0 to 299 and the second starts at 300, so a plain text
            // longer than 612 bytes makes the second write cross offset 512.
            ASSERT_GT(plain.size(), 512u + 100);
            const std::string name = c["file"]["name"];
            const std::string stored = testsupport::readFile(data / c["name"] / name);
            // A record of either SHA-1 id opens as the one tried first.
            auto sameDerivation = [&](uint32_t opened) {
                const KdfEntry* e = KdfForHashId(opened);
                return e && std::string(e->name) == kdf.name;
            };

            testsupport::TempDir made;
            {
                const std::string random = testsupport::readFile(data / c["name"] / "random.bin");
                size_t at = 0;
                CPrng::ScopedSource source([&](uint8_t* dst, size_t len) {
                    for (size_t i = 0; i < len; ++i)
                        dst[i] = at < random.size() ? (uint8_t)random[at++] : 0;
                });
                auto r = request(user["name"], user["password"], kdf.hashId, cipher.folderCipherId,
                                 user["displayName"]);
                uint32_t err = 1;
                FolderPtr f(CMoxEncryptedFolder::CreateNew(made.path().c_str(),
                                                           cipher.folderCipherId, {r.get()}, &err));
                ASSERT_TRUE(f) << "error " << err;
                EXPECT_EQ(cipher.folderCipherId, f->GetCryptAlgo());
            }
            uint32_t opened = 0;
            // First unlock: writes the file in two requests and checks which derivation opened the
            // record.
            unlocked(made.path(), user, &opened, [&](CZelFsReader& reader) {
                auto h = reader.OpenFile(name, false, true);
                ASSERT_TRUE(h);
                EXPECT_TRUE(reader.WriteFileAt(h, 0, plain.data(), 300));
                EXPECT_TRUE(reader.WriteFileAt(h, 300, plain.data() + 300, plain.size() - 300));
                EXPECT_TRUE(reader.CloseFile(h));
            });
            EXPECT_TRUE(sameDerivation(opened)) << opened;
            std::string back;
            unlocked(made.path(), user, &opened,
                     [&](CZelFsReader& reader) { readAll(reader, name, &back); });
            EXPECT_EQ(plain, back) << "read back after locking";
            // The encrypted bytes written must equal the reference folder's file byte for byte.
            EXPECT_EQ(stored, testsupport::readFile(made / name)) << "the bytes on disk";

            testsupport::TempDir copy;
            // Only the database and the one file are copied, so the reference folder opens from
            // exactly those two files.
            for (const char* file : {"_QXCFG.MOX", name.c_str()})
                fs::copy_file(data / c["name"] / file, copy / file);
            std::string fromReference;
            unlocked(copy.path(), user, &opened,
                     [&](CZelFsReader& reader) { readAll(reader, name, &fromReference); });
            EXPECT_EQ(plain, fromReference) << "the reference folder";
            EXPECT_TRUE(sameDerivation(opened)) << opened;
        }
    }
}
