// Remembered passwords in a real Secret Service, cross-checked with
// secret-tool.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Process.h"
#include "platform/secret/SecretStore.h"
#include "support/FreshProcess.h"
#include "support/TempDir.h"
#include "utilities/KCKeychainItem.h"

namespace {

// The process id keeps runs that share one keyring apart, and `what` keeps the tests within a run
// apart.
std::string uniqueService(const char* what) {
    return std::string("Tessaro-Mobile-Folder-") + what + "-test-" + std::to_string(getpid());
}

std::string run(const std::string& cmd) {
    return testsupport::commandOutput(cmd);
}

// What secret-tool finds for service and account, and how many items.
std::string toolLookup(const std::string& service, const std::string& account) {
    return run("secret-tool lookup service '" + service + "' account '" + account + "'");
}
// Counts one item for each "secret = " in the search output. Stderr is merged into the output, and
// a message there adds nothing unless it contains that text. Internet items are counted by passing
// "server" as the attribute.
int toolCount(const std::string& value, const std::string& attribute = "service") {
    const std::string out = run("secret-tool search --all " + attribute + " '" + value + "' 2>&1");
    int n = 0;
    for (size_t at = out.find("secret = "); at != std::string::npos;
         at = out.find("secret = ", at + 1))
        ++n;
    return n;
}

// The label secret-tool shows for the one item of `service`.
std::string toolLabel(const std::string& value, const std::string& attribute = "service") {
    // Returns the text between "label = " and the end of that line. It returns "" when no label
    // line appears.
    const std::string out = run("secret-tool search " + attribute + " '" + value + "' 2>&1");
    const auto at = out.find("label = ");
    if (at == std::string::npos) return "";
    return out.substr(at + 8, out.find('\n', at) - at - 8);
}

// Unlocks the default collection as the user typing its password would: the
// keyring's own interface for that (the test services create the keyring
// with the password "\n"; no prompter can show here).
bool unlockAsTheUser() {
    // Opens a plain session with empty input and reads the default alias to get the collection's
    // path. It then sends the keyring daemon's master-password unlock call a secret made of that
    // session, empty parameters, the password bytes and a content type. It returns true only when
    // that call answered. Only OpenSession can set error.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return false;
    }
    bool unlocked = false;
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    GVariant* alias = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (opened && alias) {
        GVariant* output = nullptr;
        const char* session = nullptr;
        const char* collection = nullptr;
        // With "&o" the session and collection strings are borrowed from `opened` and `alias`.
        // Those two are released only at the end, after the unlock call has used the strings.
        g_variant_get(opened, "(v&o)", &output, &session);
        g_variant_get(alias, "(&o)", &collection);
        // sizeof password - 1 is 1, so only the newline is sent, not the terminating zero.
        const char password[] = "\n";
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, sizeof password - 1, 1),
            "text/plain");
        GVariant* done = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", collection, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, nullptr);
        unlocked = done != nullptr;
        if (done) g_variant_unref(done);
        // The "v" in the format gave a new reference to the session output, which must be
        // released. The two borrowed strings are not freed.
        g_variant_unref(output);
    }
    if (error) g_error_free(error);
    if (opened) g_variant_unref(opened);
    if (alias) g_variant_unref(alias);
    g_object_unref(bus);
    return unlocked;
}

// Runs the calling test again, alone, with a Secret Service and a keyring of
// its own (a fresh data folder): what it locks can disturb no other test.
// True in that process.
bool inPrivateKeyring() {
    // Inside the child run, the variable holds this test's "Suite.Name", and the function returns
    // true so the body runs. In the first run, it reruns this binary under the test-services
    // script with a new data directory and a filter for this test alone. It reports failure from
    // the exit status, and returns false so the outer body stops.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    if (const char* running = std::getenv("TESSARO_PRIVATE_KEYRING_TEST");
        running && name == running)
        return true;
    testsupport::TempDir data;
    std::error_code ec;
    // The link names this test binary. If reading it fails, ec takes the error and the path is
    // empty.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    const std::string command = "env -u TESSARO_SERVICES_UP TESSARO_PRIVATE_KEYRING_TEST=" + name +
                                " XDG_DATA_HOME='" + data.path().string() + "' '" +
                                TESSARO_SOURCE_DIR + "/scripts/with-test-services' '" + self +
                                "' --gtest_filter=" + name;
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " failed with its own keyring (its output is above)";
    return false;
}

class Keychain : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing Secret Service fails the test instead of skipping it, so a run without the
        // services cannot pass quietly.
        if (!platform::SecretStore::isAvailable())
            GTEST_FAIL() << "no Secret Service: run under scripts/with-test-services";
    }
};

TEST_F(Keychain, StoreReplaceAndOneItemPerFolderUser) {
    const std::string account = "me";
    const std::string alice = uniqueService("alice"), bob = uniqueService("bob");
    // An empty account finds nothing, even for a service that gets items later.
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername(account, alice), std::nullopt);
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername("", alice), std::nullopt);

    KCGenericKeychainItem::setKeychainPassword("first", account, alice);
    // The second password replaces the first, so the service holds one item. A different account
    // finds nothing.
    KCGenericKeychainItem::setKeychainPassword("second", account, alice);
    KCGenericKeychainItem::setKeychainPassword("bobs", account, bob);
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername(account, alice), "second");
    EXPECT_EQ(toolLookup(alice, account), "second");
    EXPECT_EQ(toolCount(alice), 1);
    EXPECT_EQ(toolLookup(bob, account), "bobs");
    EXPECT_EQ(toolLookup(alice, "someone-else"), "");

    // Another program's item with the same attributes is not ours.
    run("printf 'from tool' | secret-tool store --label=t service '" + alice + "' account other");
    // The clear removes the tool's item, so later counts for alice see only this test's items.
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername("other", alice), std::nullopt);
    run("secret-tool clear service '" + alice + "' account other");

    auto item = KCGenericKeychainItem::genericKeychainItemForService(alice, account);
    ASSERT_TRUE(item);
    // Removing through the item object leaves secret-tool finding no item for alice. Bob's item is
    // removed through the store directly.
    EXPECT_TRUE(item->remove());
    EXPECT_EQ(toolCount(alice), 0);
    platform::SecretStore::remove(bob, account);
}

TEST_F(Keychain, WholeSecretsAndNonUtf8) {
    const std::string service = uniqueService("long");
    // 2000 bytes with a multi-byte character across byte 1023.
    std::string pw(1022, 'a');
    pw += "\xC3\xA9";
    // 2000 - 1024 = 976 'b's follow, so the full secret is 2000 bytes. Both this library and
    // secret-tool must return all of them, with the two-byte character intact.
    pw += std::string(2000 - pw.size(), 'b');
    KCPasswordStore store;
    ASSERT_TRUE(store.store(service, "me", pw));
    EXPECT_EQ(store.lookup(service, "me"), pw);
    EXPECT_EQ(toolLookup(service, "me"), pw);

    // Not UTF-8: no password (never a wrong one).
    ASSERT_TRUE(platform::SecretStore::store(service, "raw", {0xff, 0xfe, 'x'}, "raw"));
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername("raw", service), std::nullopt);
    auto raw = platform::SecretStore::lookup(service, "raw");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 3u);
    platform::SecretStore::remove(service, "me");
    platform::SecretStore::remove(service, "raw");
}

TEST_F(Keychain, LookupByServiceAloneRemoveAndLabelsKept) {
    const std::string service = uniqueService("alone");
    // Before the add, a lookup by service alone finds nothing. After it, the same lookup finds
    // carol's item with its account, password and service.
    EXPECT_EQ(KCGenericKeychainItem::genericKeychainItemForService(service), nullptr);
    ASSERT_TRUE(KCGenericKeychainItem::addGenericKeychainItemForService(service, "carol", "pw1"));
    auto item = KCGenericKeychainItem::genericKeychainItemForService(service);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->username(), "carol");
    EXPECT_EQ(item->password(), "pw1");
    EXPECT_EQ(item->serviceName(), service);

    // A new password keeps the label the item has (set here, or by the user
    // in the keyring's manager).
    ASSERT_TRUE(item->setLabel("Carol's folder"));
    auto found = KCGenericKeychainItem::genericKeychainItemForService(service, "carol");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->label(), "Carol's folder");
    // The password changes while the label set just before stays, as both this library and
    // secret-tool show.
    EXPECT_TRUE(found->setPassword("pw2"));
    EXPECT_EQ(toolLookup(service, "carol"), "pw2");
    EXPECT_EQ(toolLabel(service), "Carol's folder");

    // A new account: one item, under the new one, with the password.
    EXPECT_TRUE(found->setUsername("dave"));
    EXPECT_EQ(toolCount(service), 1);
    EXPECT_EQ(toolLookup(service, "dave"), "pw2");
    EXPECT_EQ(toolLabel(service), "Carol's folder");

    // A write that fails (no account can be stored as such bytes) keeps
    // the item as it was.
    EXPECT_FALSE(found->setUsername("\xff\xfe"));
    // The object keeps dave after the failed write, and the store still holds one item with pw2.
    EXPECT_EQ(found->username(), "dave");
    EXPECT_EQ(toolLookup(service, "dave"), "pw2");
    EXPECT_EQ(toolCount(service), 1);

    EXPECT_TRUE(KCKeychainItem::removeKeychainItem(*found));
    EXPECT_EQ(toolCount(service), 0);
    // The static removal deleted the stored item, so removing through the same object again finds
    // nothing and fails.
    EXPECT_FALSE(found->remove());
}

TEST_F(Keychain, InternetItemsRoundTripWithSecretTool) {
    const std::string server = "files-" + std::to_string(getpid()) + ".example";
    const uint32_t https = 0x68747073;  // 'htps'
    // An empty server is refused with no item.
    EXPECT_EQ(KCInternetKeychainItem::addInternetKeychainItemForServer("", "u", "p", "", 1, https),
              nullptr);
    ASSERT_TRUE(KCInternetKeychainItem::addInternetKeychainItemForServer(server, "erin", "net pw",
                                                                         "/dav", 8443, https));
    // The search passes the full internet attribute set, with port and protocol written as decimal
    // numbers.
    EXPECT_EQ(run("secret-tool lookup xdg:schema " +
                  std::string(platform::SecretStore::kInternetSchemaName) + " server " + server +
                  " account erin path /dav port 8443 protocol " + std::to_string(https)),
              "net pw");
    // The label shown is the server name, the label given when none is set.
    EXPECT_EQ(toolLabel(server, "server"), server);

    // Written by another tool under our schema; port and protocol 0 match any.
    run("printf 'tool pw' | secret-tool store --label=tool xdg:schema " +
        std::string(platform::SecretStore::kInternetSchemaName) + " server " + server +
        " account frank path '' port 21 protocol 1718906912");
    auto item = KCInternetKeychainItem::internetKeychainItemForServer(server, "frank", "", 0, 0);
    ASSERT_TRUE(item);
    // The item read back carries the port, protocol and label that secret-tool stored. A different
    // path or a nonzero port that differs finds nothing.
    EXPECT_EQ(item->password(), "tool pw");
    EXPECT_EQ(item->port(), 21);
    EXPECT_EQ(item->protocol(), 1718906912u);
    EXPECT_EQ(item->label(), "tool");
    EXPECT_EQ(
        KCInternetKeychainItem::internetKeychainItemForServer(server, "frank", "/other", 0, 0),
        nullptr);
    EXPECT_EQ(KCInternetKeychainItem::internetKeychainItemForServer(server, "frank", "", 22, 0),
              nullptr);

    // Moving it keeps one item, the secret and the label.
    EXPECT_TRUE(item->setPort(2121));
    EXPECT_TRUE(item->setPath("/pub"));
    EXPECT_EQ(KCInternetKeychainItem::internetKeychainItemForServer(server, "frank", "", 21, 0),
              nullptr);
    auto moved = KCInternetKeychainItem::internetKeychainItemForServer(server, "frank", "/pub",
                                                                       2121, 1718906912u);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->password(), "tool pw");
    EXPECT_EQ(moved->label(), "tool");
    EXPECT_TRUE(moved->remove());
    auto erin =
        KCInternetKeychainItem::internetKeychainItemForServer(server, "erin", "/dav", 8443, https);
    ASSERT_TRUE(erin);
    EXPECT_TRUE(erin->remove());
    // Both internet items are gone, so a search by server finds none.
    EXPECT_EQ(toolCount(server, "server"), 0);
}

// secret-tool's view of the items of `schema` with exactly `attributes`:
// their secrets, in its order.
std::vector<std::string> toolSecrets(platform::SecretStore::Schema schema,
                                     const platform::SecretStore::Attributes& attributes) {
    // Searches under the schema's name plus every given attribute, and collects the text after
    // each "secret = " up to its line end. An item with the same attributes under the other schema
    // does not match.
    std::string command = "secret-tool search --all xdg:schema ";
    command += schema == platform::SecretStore::Schema::Internet
                   ? platform::SecretStore::kInternetSchemaName
                   : platform::SecretStore::kSchemaName;
    for (const auto& [name, value] : attributes) command += " " + name + " '" + value + "'";
    const std::string out = run(command + " 2>&1");
    std::vector<std::string> secrets;
    for (size_t at = out.find("secret = "); at != std::string::npos;
         at = out.find("secret = ", at + 1))
        secrets.push_back(out.substr(at + 9, out.find('\n', at) - at - 9));
    return secrets;
}

using Strings = std::vector<std::string>;

// Moving an item onto the identity of another stored item would replace the
// other's password by this one's: refused, both items stay as they were, the
// object keeps its values and its observers hear nothing.
TEST_F(Keychain, MovesOntoAnotherItemsIdentityAreRefused) {
    using platform::SecretStore;
    const std::string tag = std::to_string(getpid());
    const std::string serviceA = uniqueService("move-a"), serviceB = uniqueService("move-b");
    const std::string serverA = "a-" + tag + ".example", serverB = "b-" + tag + ".example";
    const uint32_t https = 0x68747073, http = 0x68747470;
    auto generic = [](const std::string& service, const std::string& account) {
        return SecretStore::Attributes{{"service", service}, {"account", account}};
    };
    auto internet = [](const std::string& server, const std::string& path, int port,
                       uint32_t protocol) {
        return SecretStore::Attributes{{"server", server},
                                       {"account", "ivy"},
                                       {"path", path},
                                       {"port", std::to_string(port)},
                                       {"protocol", std::to_string(protocol)}};
    };
    // Used only in the internet cases, where the mover was made as an internet item.
    auto asInternet = [](KCKeychainItem& item) -> KCInternetKeychainItem& {
        return dynamic_cast<KCInternetKeychainItem&>(item);
    };
    struct Case {
        const char* name;
        SecretStore::Schema schema;
        SecretStore::Attributes mover, other;
        std::function<bool(KCKeychainItem&, platform::Error*)> move;
    };
    // Each case changes one attribute of the mover so that its full identity equals the other
    // item's: account, service, server, port, protocol or path.
    const Case cases[] = {
        {"account", SecretStore::Schema::Password, generic(serviceA, "alice"),
         generic(serviceA, "bob"),
         [](KCKeychainItem& item, platform::Error* e) { return item.setUsername("bob", e); }},
        {"service", SecretStore::Schema::Password, generic(serviceA, "alice"),
         generic(serviceB, "alice"),
         [&](KCKeychainItem& item, platform::Error* e) {
             return dynamic_cast<KCGenericKeychainItem&>(item).setServiceName(serviceB, e);
         }},
        {"server", SecretStore::Schema::Internet, internet(serverA, "/d", 443, https),
         internet(serverB, "/d", 443, https),
         [&](KCKeychainItem& item, platform::Error* e) {
             return asInternet(item).setServer(serverB, e);
         }},
        {"port", SecretStore::Schema::Internet, internet(serverA, "/d", 443, https),
         internet(serverA, "/d", 8443, https),
         [&](KCKeychainItem& item, platform::Error* e) {
             return asInternet(item).setPort(8443, e);
         }},
        {"protocol", SecretStore::Schema::Internet, internet(serverA, "/d", 443, https),
         internet(serverA, "/d", 443, http),
         [&](KCKeychainItem& item, platform::Error* e) {
             return asInternet(item).setProtocol(http, e);
         }},
        {"path", SecretStore::Schema::Internet, internet(serverA, "/d", 443, https),
         internet(serverA, "/e", 443, https),
         [&](KCKeychainItem& item, platform::Error* e) {
             return asInternet(item).setPath("/e", e);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<KCKeychainItem> mover;
        if (c.schema == SecretStore::Schema::Password) {
            // Mover and other get different passwords, so a replaced secret would show up in the
            // checks below.
            mover = KCGenericKeychainItem::addGenericKeychainItemForService(
                c.mover.at("service"), c.mover.at("account"), "movers pw");
            ASSERT_TRUE(KCGenericKeychainItem::addGenericKeychainItemForService(
                c.other.at("service"), c.other.at("account"), "others pw"));
        } else {
            auto add = [](const SecretStore::Attributes& a, const char* pw) {
                return KCInternetKeychainItem::addInternetKeychainItemForServer(
                    a.at("server"), a.at("account"), pw, a.at("path"), std::stoi(a.at("port")),
                    static_cast<uint32_t>(std::stoul(a.at("protocol"))));
            };
            mover = add(c.mover, "movers pw");
            ASSERT_TRUE(add(c.other, "others pw"));
        }
        ASSERT_TRUE(mover);
        int heard = 0;
        mover->addObserver([&heard](const std::string&) { ++heard; });

        platform::Error error;
        // The move must fail with the store's duplicate-item error. Both secrets stay where they
        // were, and the observer hears nothing.
        EXPECT_FALSE(c.move(*mover, &error));
        EXPECT_EQ(error.domain, SecretStore::kErrorDomain);
        EXPECT_EQ(error.code, SecretStore::kDuplicateItem);
        EXPECT_EQ(toolSecrets(c.schema, c.mover), Strings{"movers pw"});
        EXPECT_EQ(toolSecrets(c.schema, c.other), Strings{"others pw"});
        EXPECT_EQ(heard, 0);
        // The object still names its own item.
        EXPECT_TRUE(mover->setPassword("movers new pw"));
        EXPECT_EQ(toolSecrets(c.schema, c.mover), Strings{"movers new pw"});
        EXPECT_EQ(toolSecrets(c.schema, c.other), Strings{"others pw"});
        EXPECT_EQ(heard, 1);

        // Both items are removed through the store by schema and attributes, so the next case
        // starts clean.
        EXPECT_TRUE(SecretStore::remove(c.schema, c.mover));
        EXPECT_TRUE(SecretStore::remove(c.schema, c.other));
    }
}

// Adding where an item of that identity exists would replace its password:
// refused with the keychain's duplicate-item error, the stored one kept.
TEST_F(Keychain, AddingOverAnExistingItemIsRefused) {
    using platform::SecretStore;
    const std::string service = uniqueService("twice");
    const std::string server = "twice-" + std::to_string(getpid()) + ".example";
    const SecretStore::Attributes net{
        {"server", server}, {"account", "ola"}, {"path", "/p"}, {"port", "443"}, {"protocol", "1"}};
    // Each case adds an item of one schema. Its lambda reports whether an item object came back
    // and passes the error out.
    const struct {
        const char* name;
        SecretStore::Schema schema;
        SecretStore::Attributes attributes;
        std::function<bool(const char*, platform::Error*)> add;
    } cases[] = {
        {"generic",
         SecretStore::Schema::Password,
         {{"service", service}, {"account", "ola"}},
         [&](const char* pw, platform::Error* e) {
             return KCGenericKeychainItem::addGenericKeychainItemForService(service, "ola", pw,
                                                                            e) != nullptr;
         }},
        {"internet", SecretStore::Schema::Internet, net,
         [&](const char* pw, platform::Error* e) {
             return KCInternetKeychainItem::addInternetKeychainItemForServer(
                        server, "ola", pw, "/p", 443, 1, e) != nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Error error;
        ASSERT_TRUE(c.add("first", &error));
        // The second add with the same identity fails with the duplicate-item error, and the
        // stored secret stays "first". Each case's item is removed before the next one.
        EXPECT_FALSE(c.add("second", &error));
        EXPECT_EQ(error.domain, SecretStore::kErrorDomain);
        EXPECT_EQ(error.code, SecretStore::kDuplicateItem);
        EXPECT_EQ(toolSecrets(c.schema, c.attributes), Strings{"first"});
        EXPECT_TRUE(SecretStore::remove(c.schema, c.attributes));
    }
    // Setting a password is not adding: it replaces.
    KCGenericKeychainItem::setKeychainPassword("first", "ola", service);
    KCGenericKeychainItem::setKeychainPassword("second", "ola", service);
    EXPECT_EQ(
        toolSecrets(SecretStore::Schema::Password, {{"service", service}, {"account", "ola"}}),
        Strings{"second"});
    EXPECT_TRUE(SecretStore::remove(service, "ola"));
}

// Two items moved onto one free identity at the same moment: one move wins,
// the other is refused, and neither password is lost.
TEST_F(Keychain, RacingMovesOntoOneIdentityKeepBothPasswords) {
    using platform::SecretStore;
    const std::string service = uniqueService("race");
    auto secrets = [&](const std::string& account) {
        return toolSecrets(SecretStore::Schema::Password,
                           {{"service", service}, {"account", account}});
    };
    // Twelve rounds, each with its own target account, give the race several chances. Both movers
    // are removed at the end of each round, so every round starts with two new items.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string target = "target-" + std::to_string(round);
        std::unique_ptr<KCKeychainItem> movers[2] = {
            KCGenericKeychainItem::addGenericKeychainItemForService(service, "a", "pw a"),
            KCGenericKeychainItem::addGenericKeychainItemForService(service, "b", "pw b")};
        ASSERT_TRUE(movers[0] && movers[1]);
        // The latch lets both threads call setUsername at about the same moment. The jthreads join
        // at the end of the inner block, so moved and errors are read only after both calls
        // returned.
        std::latch start(2);
        bool moved[2] = {};
        platform::Error errors[2];
        {
            std::jthread racers[2];
            for (int i = 0; i < 2; ++i)
                racers[i] = std::jthread([&, i] {
                    start.arrive_and_wait();
                    moved[i] = movers[i]->setUsername(target, &errors[i]);
                });
        }
        // Exactly one move must succeed.
        ASSERT_NE(moved[0], moved[1]);
        const int winner = moved[0] ? 0 : 1, loser = 1 - winner;
        EXPECT_EQ(errors[loser].code, SecretStore::kDuplicateItem);
        // The target holds only the winner's password, the loser's password stays under its old
        // account, and the winner's old account is empty.
        EXPECT_EQ(secrets(target), Strings{winner == 0 ? "pw a" : "pw b"});
        EXPECT_EQ(secrets(loser == 0 ? "a" : "b"), Strings{loser == 0 ? "pw a" : "pw b"});
        EXPECT_TRUE(secrets(winner == 0 ? "a" : "b").empty());
        EXPECT_TRUE(movers[0]->remove());
        EXPECT_TRUE(movers[1]->remove());
    }
}

// The user's other processes (another instance, `run`) take the same lock:
// while one holds the lock file, a write here waits for it, and goes on
// once it is let go.
TEST_F(Keychain, WritesWaitWhileAnotherProcessHoldsTheLock) {
    testsupport::TempDir runtime;
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = previous ? previous : "";
    // Pointing XDG_RUNTIME_DIR at a temporary directory puts the lock file there, away from any
    // real session. The old value is restored at the end.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const std::string lockPath = (runtime.path() / "Tessaro-keyring.lock").string();
    // The child writes to held once it holds the lock, and exits when something arrives on letGo.
    // The flock is released when its descriptor closes at exit.
    int held[2], letGo[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(letGo), 0);
    const pid_t other = fork();
    if (other == 0) {
        const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
        char c = 'x';
        // The child exits with 1 if it cannot open, lock or signal, and with 2 if the release byte
        // never comes.
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(held[1], &c, 1) != 1) _exit(1);
        _exit(read(letGo[0], &c, 1) == 1 ? 0 : 2);
    }
    ASSERT_GT(other, 0);
    char c = 0;
    // The add starts only after the child holds the lock.
    ASSERT_EQ(read(held[0], &c, 1), 1);

    const std::string service = uniqueService("held");
    auto adding = std::async(std::launch::async, [&] {
        return KCGenericKeychainItem::addGenericKeychainItemForService(service, "pat", "pw") !=
               nullptr;
    });
    // After 300 ms the add is still waiting and nothing has been stored. Once the byte is sent to
    // the child, the add must complete.
    EXPECT_EQ(adding.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(toolCount(service), 0);
    ASSERT_EQ(write(letGo[1], &c, 1), 1);
    EXPECT_TRUE(adding.get());
    int status = 0;
    // The child must have ended with status 0, so it did receive the release byte.
    waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(toolLookup(service, "pat"), "pw");
    EXPECT_TRUE(platform::SecretStore::remove(service, "pat"));
    for (int fd : {held[0], held[1], letGo[0], letGo[1]}) close(fd);
    if (previous)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// Each successful change through an item object is heard once by each of
// its observers, under the property's name; failed and refused ones are
// not, nor anything after an observer is removed.
TEST_F(Keychain, ObserversHearEachSuccessfulChangeOnce) {
    const std::string service = uniqueService("observed"), moved = uniqueService("observed-2");
    auto item = KCGenericKeychainItem::addGenericKeychainItemForService(service, "jo", "pw1");
    ASSERT_TRUE(item);
    ASSERT_TRUE(KCGenericKeychainItem::addGenericKeychainItemForService(moved, "kim", "kims"));
    Strings heard, heardToo;
    // The token of the first observer is kept so that observer can be removed later. The second
    // observer is never removed.
    const auto token = item->addObserver([&](const std::string& p) { heard.push_back(p); });
    item->addObserver([&](const std::string& p) { heardToo.push_back(p); });

    EXPECT_TRUE(item->setPassword("pw2"));
    // The failures are a password set to no value, an account that is not UTF-8, and a move onto
    // kim's item, which exists under `moved`. None of them may be heard.
    EXPECT_FALSE(item->setPassword(std::nullopt));
    EXPECT_TRUE(item->setUsername("kim"));  // free under this service
    EXPECT_FALSE(item->setUsername("\xff"));
    EXPECT_FALSE(item->setServiceName(moved));  // kim's item there
    EXPECT_TRUE(item->setLabel("Jo's folder"));
    EXPECT_TRUE(item->setServiceName(uniqueService("observed-3")));
    // Only the four successful changes are heard, in the order they were made. The password is now
    // under kim in observed-3, the first service is empty and kim's own item is untouched.
    const Strings expected = {"password", "username", "label", "serviceName"};
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(heardToo, expected);
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername("kim", uniqueService("observed-3")),
              "pw2");
    EXPECT_EQ(toolCount(service), 0);
    EXPECT_EQ(toolLookup(moved, "kim"), "kims");

    // Once the first observer is removed, only the second hears the next password change.
    item->removeObserver(token);
    EXPECT_TRUE(item->setPassword("pw3"));
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(heardToo.back(), "password");
    EXPECT_TRUE(item->remove());
    platform::SecretStore::remove(moved, "kim");

    const std::string server = "observed-" + std::to_string(getpid()) + ".example";
    auto net =
        KCInternetKeychainItem::addInternetKeychainItemForServer(server, "lee", "np", "/a", 80, 1);
    ASSERT_TRUE(net);
    Strings netHeard;
    net->addObserver([&](const std::string& p) { netHeard.push_back(p); });
    // Each of the four internet setters is heard under its property name. The item is then found
    // only at its new server, path, port and protocol, still with its password.
    EXPECT_TRUE(net->setServer(server + ".b"));
    EXPECT_TRUE(net->setPath("/b"));
    EXPECT_TRUE(net->setPort(81));
    EXPECT_TRUE(net->setProtocol(2));
    EXPECT_EQ(netHeard, (Strings{"server", "path", "port", "protocol"}));
    auto found =
        KCInternetKeychainItem::internetKeychainItemForServer(server + ".b", "lee", "/b", 81, 2);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->password(), "np");
    EXPECT_TRUE(found->remove());
    EXPECT_EQ(toolCount(server, "server") + toolCount(server + ".b", "server"), 0);
}

// Locking the keyring hides its items without a prompt; a new account
// written while it is locked fails and the remembered password stays.
TEST_F(Keychain, LockedKeyringFailsLookupsAndKeepsItemsThroughAFailedMove) {
    // The body runs only in the rerun with its own keyring. In the first run, the result comes
    // from that child's exit status.
    if (!inPrivateKeyring()) return;
    const std::string service = uniqueService("locked");
    ASSERT_TRUE(KCGenericKeychainItem::addGenericKeychainItemForService(service, "gina", "secret"));
    auto item = KCGenericKeychainItem::genericKeychainItemForService(service, "gina");
    ASSERT_TRUE(item);

    // While the keyring is locked, the password and item lookups return nothing, and the store's
    // own lookup reports kLocked through the error.
    ASSERT_TRUE(KCKeychainItem::lockKeychain());
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername("gina", service), std::nullopt);
    EXPECT_EQ(KCGenericKeychainItem::genericKeychainItemForService(service), nullptr);
    platform::Error error;
    EXPECT_EQ(platform::SecretStore::lookup(service, "gina", &error), std::nullopt);
    EXPECT_EQ(error.code, platform::SecretStore::kLocked);
    // The keyring asks for its password, and no one can answer here.
    EXPECT_FALSE(item->setUsername("hank"));
    EXPECT_EQ(item->username(), "gina");

    // After the unlock, the password is readable again. The failed move left no item under hank
    // and kept exactly one item.
    ASSERT_TRUE(unlockAsTheUser());
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername("gina", service), "secret");
    EXPECT_EQ(toolLookup(service, "hank"), "");
    EXPECT_EQ(toolCount(service), 1);
    // Unlocking an unlocked keyring asks nothing.
    EXPECT_TRUE(KCKeychainItem::unlockKeychain());
    EXPECT_TRUE(item->remove());
}

// Without a Secret Service nothing is stored; once one answers (the user's
// keyring comes up after the application started) it is found without a
// restart. The session bus connection is made once per process, hence a
// fresh one.
TEST(KeychainWithoutService, UnavailableAndNothingStoredUntilTheServiceStarts) {
    if (!testsupport::inFreshProcess()) return;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string prefix = "unix:path=";
    ASSERT_TRUE(address && std::string(address).rfind(prefix, 0) == 0)
        << "no session bus socket: run under scripts/with-test-services";
    // The prefix is 10 characters, and anything from the first comma on is cut. For example,
    // "unix:path=/run/bus,guid=x" gives "/run/bus".
    std::string socket = std::string(address).substr(prefix.size());
    socket = socket.substr(0, socket.find(','));

    testsupport::TempDir dir;
    const std::string bus = (dir / "bus").string();
    // The new address names a path where nothing exists yet, so no bus answers, and the store
    // reports itself unavailable and refuses to write.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    const std::string service = uniqueService("late");
    KCPasswordStore store;
    EXPECT_FALSE(store.isAvailable());
    EXPECT_FALSE(store.store(service, "me", "pw"));
    EXPECT_EQ(store.lookup(service, "me"), std::nullopt);
    EXPECT_EQ(KCGenericKeychainItem::passwordForUsername("me", service), std::nullopt);

    // The bus and its keyring appear.
    ASSERT_EQ(symlink(socket.c_str(), bus.c_str()), 0);
    // The failed connection can live on a moment in the bus layer's worker,
    // which hands it out again; asked once it is gone, the store connects.
    bool available = false;
    // Polls up to 500 times at 10 ms, about 5 s in all.
    for (int i = 0; i < 500 && !(available = store.isAvailable()); ++i) usleep(10'000);
    EXPECT_TRUE(available);
    EXPECT_TRUE(store.store(service, "me", "pw"));
    EXPECT_EQ(store.lookup(service, "me"), "pw");
    platform::SecretStore::remove(service, "me");
}

// A keyring that holds its bus name but never answers (stopped here) makes
// the store unavailable without holding up whoever asks, and available once
// it answers again. On a bus of its own, so that no other test waits.
TEST(KeychainHungService, UnavailableAtOnceThenFoundWhenItAnswers) {
    if (!testsupport::inFreshProcess()) return;
    testsupport::TempDir dir;
    const std::string bus = (dir / "bus").string();
    // A dbus-daemon of its own. The loop below waits up to 5 s for its socket file before the
    // address is set.
    const pid_t daemon = platform::spawnProcess(
        {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus});
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 500 && access(bus.c_str(), F_OK) != 0; ++i) usleep(10'000);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "run");
    const std::string env =
        "HOME='" + (dir / "home").string() + "' XDG_RUNTIME_DIR='" + (dir / "run").string() + "' ";
    // The keyring runs with HOME and XDG_RUNTIME_DIR in the temporary directory. Its standard
    // input is one empty line, read by --unlock. All output is discarded.
    const pid_t keyring = platform::spawnProcess(
        {"/bin/sh", "-c",
         env + "exec gnome-keyring-daemon --foreground --unlock --components=secrets "
               ">/dev/null 2>&1 <<EOF\n\nEOF\n"});
    ASSERT_GT(keyring, 0);
    // stop kills the keyring, terminates the bus and reaps both. It runs on every exit path after
    // both were started.
    auto stop = [&] {
        kill(keyring, SIGKILL);
        kill(daemon, SIGTERM);
        platform::waitForProcess(keyring);
        platform::waitForProcess(daemon);
    };
    bool up = false;
    // Waits up to 100 × 100 ms, about 10 s, for the keyring to answer.
    for (int i = 0; i < 100 && !(up = platform::SecretStore::isAvailable()); ++i) usleep(100'000);
    if (!up) {
        stop();
        GTEST_FAIL() << "the private keyring did not come up";
    }

    // A stopped keyring keeps its bus name but cannot answer.
    kill(keyring, SIGSTOP);
    KCPasswordStore store;
    EXPECT_FALSE(store.isAvailable());  // no answer yet: not waited for
    // Polls up to 10 s until a background check has stored an answer. Even with that answer, the
    // store must still report unavailable.
    bool answered = false;
    for (int i = 0;
         i < 1000 && !(answered = platform::SecretStore::cachedAvailability().has_value()); ++i)
        usleep(10'000);
    EXPECT_TRUE(answered);
    EXPECT_FALSE(store.isAvailable());

    // Once the keyring is resumed, the store must become available again within about 10 s.
    kill(keyring, SIGCONT);
    bool available = false;
    for (int i = 0; i < 1000 && !(available = store.isAvailable()); ++i) usleep(10'000);
    EXPECT_TRUE(available);
    stop();
}

}  // namespace
