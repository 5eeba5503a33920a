// A crash reported on the next start: the probe starts the reporter and
// crashes; started again against a loopback service it uploads the report,
// which decodes with the Session schema and names the crashing thread and
// signal, and nothing is left to send; the user's opt-out sends and keeps
// nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/UserDefaults.h"
#include "platform/core/Value.h"
#include "reporter/proto/session.pb-c.h"
#include "support/HttpServer.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::HttpScript;
using testsupport::HttpServer;
using testsupport::readFile;

// The API key the probe starts the reporter with.
constexpr const char* kAPIKey = "3f9c1e7a0b5d2486c1e9f0a7d3b6524e8c1a9f07";

struct Home {
    testsupport::TempDir dir{"sdk-e2e"};
    fs::path data() const { return dir.path() / "cache/com.vexmor.data/com.norvane.tessaro"; }
};

// Runs the probe with its places under `home`; its wait status, and what it
// wrote to standard error in `err`.
int runProbe(const Home& home, const std::string& which, const std::string& endpoint,
             std::string* err = nullptr, mode_t umaskValue = 022) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!entry.starts_with("XDG_") && !entry.starts_with("VexmorAPIEndpoint="))
            env.push_back(entry);
    }
    env.push_back("XDG_CACHE_HOME=" + (home.dir.path() / "cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (home.dir.path() / "config").string());
    env.push_back("VexmorAPIEndpoint=" + endpoint);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path errPath = home.dir.path() / "stderr";
    std::string probe = TESSARO_SDK_PROBE;
    char* args[] = {probe.data(), const_cast<char*>(which.c_str()), nullptr};

    pid_t child = fork();
    if (child == 0) {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        umask(umaskValue);
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDERR_FILENO);
        execve(probe.c_str(), args, envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (err) *err = readFile(errPath);
    return status;
}

std::string unusedEndpoint() {
    return "http://127.0.0.1:" + std::to_string(HttpServer::unusedPort()) + "/";
}

// A version 2 settings answer holding `entries` (plist key and value pairs
// of its top-level dictionary).
HttpScript settingsAnswer(const std::string& entries) {
    return HttpScript{.status = 200,
                      .headers = {{"Content-Type", "application/x-plist"}},
                      .body =
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
                          "version=\"1.0\"><dict><key>settings_version</key><integer>2</"
                          "integer>" +
                          entries + "</dict></plist>"};
}

// The bytes of the file part of a multipart body.
std::string filePart(const std::string& body) {
    const std::string marker = "Content-Transfer-Encoding: binary\r\n\r\n";
    const size_t start = body.find(marker);
    const size_t end = body.rfind("\r\n--AaB03x--\r\n");
    if (start == std::string::npos || end == std::string::npos || end < start) return {};
    return body.substr(start + marker.size(), end - start - marker.size());
}

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The device identity a settings request carries in "X-VEXMOR-D", opened
// with openssl under the key derived with sha1sum from the API key and the
// application's identifier; none when it does not open.
std::optional<platform::Value> openIdentity(const Home& home, const std::string& header) {
    std::string bytes;
    for (size_t i = 0; i + 1 < header.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(header.substr(i, 2), nullptr, 16)));
    const fs::path sealed = home.dir.path() / "identity.bin";
    testsupport::writeFile(sealed, bytes);
    const std::string key = commandOutput("printf '%s' '" + std::string(kAPIKey) +
                                          "com_v_norvane_v_tessaro' | sha1sum | cut -c1-32 | "
                                          "tr -d '\\n' | od -An -v -tx1 | tr -d ' \\n'");
    const std::string json = commandOutput("openssl enc -d -aes-256-ecb -nosalt -K " + key +
                                           " -in '" + sealed.string() + "' 2>/dev/null");
    return platform::Value::fromJSON(json);
}

// The machine model as the firmware names it, else the architecture.
std::string machineModel() {
    const fs::path dmi = "/sys/devices/virtual/dmi/id/product_name";
    std::string product = fs::exists(dmi) ? readFile(dmi) : "";
    while (!product.empty() && std::isspace(static_cast<unsigned char>(product.back())))
        product.pop_back();
    if (!product.empty()) return product;
    utsname system{};
    uname(&system);
    return system.machine;
}

}  // namespace

TEST(ReporterEndToEnd, CrashIsReportedOnTheNextStart) {
    Home home;
    const int crashed = runProbe(home, "crash", unusedEndpoint());
    ASSERT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGSEGV) << crashed;
    ASSERT_TRUE(fs::exists(home.data() / "crash_marker"));

    HttpServer server;
    server.setFallback(
        settingsAnswer("<key>app</key><dict><key>status</key><string>activated</string>"
                       "<key>reports_url</key><string>" +
                       server.url("/reports") +
                       "</string></dict>"
                       "<key>settings</key><dict><key>collect_reports</key><true/></dict>"));
    std::string err;
    const int reported = runProbe(home, "report", server.url("/"), &err);
    ASSERT_TRUE(WIFEXITED(reported) && WEXITSTATUS(reported) == 0) << reported << "\n" << err;

    std::vector<testsupport::HttpRecord> uploads;
    for (const auto& r : server.requests())
        if (r.method == "POST" && r.target == "/reports") uploads.push_back(r);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_FALSE(uploads[0].header("X-VEXMOR-INVALID-SESSION"));
    EXPECT_EQ(uploads[0].header("X-VEXMOR-API-KEY"), kAPIKey);
    const std::string packed = filePart(uploads[0].body);
    ASSERT_FALSE(packed.empty());

    Vexmor__Session* session = vexmor__session__unpack(
        nullptr, packed.size(), reinterpret_cast<const uint8_t*>(packed.data()));
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->n_events, 1u);
    const auto* execution = session->events[0]->app->execution;
    EXPECT_STREQ(execution->signal->name, "SIGSEGV");
    EXPECT_STREQ(session->app->identifier, "com.norvane.tessaro");
    EXPECT_STREQ(session->user->identifier, "user-7");
    const char* crashedName = nullptr;
    size_t crashedThreads = 0;
    for (size_t i = 0; i < execution->n_threads; ++i) {
        if (execution->threads[i]->importance == 4) {
            ++crashedThreads;
            crashedName = execution->threads[i]->name;
        }
    }
    EXPECT_EQ(crashedThreads, 1u);
    EXPECT_STREQ(crashedName, "probe-crasher");
    EXPECT_NE(std::string(session->events[0]->log->content).find("probe about to crash"),
              std::string::npos);
    vexmor__session__free_unpacked(session, nullptr);

    EXPECT_TRUE(fs::is_empty(home.data() / "sendable"));
    EXPECT_TRUE(fs::is_empty(home.data() / "prepared"));
    EXPECT_FALSE(fs::exists(home.data() / "crash_marker"));
    for (const auto& entry : fs::directory_iterator(home.data()))
        EXPECT_NE(entry.path().extension(), ".vxmrecord") << entry.path();

    // The settings request says who asks: the device's and the installation's
    // identifiers, the machine model and the OS version, sealed. Usage events
    // ride along only where conversion tracking is on, which it never is here.
    const auto settings = server.requests().front();
    ASSERT_NE(settings.target.find("/settings?"), std::string::npos) << settings.target;
    EXPECT_FALSE(settings.header("X-VEXMOR-E"));
    ASSERT_TRUE(settings.header("X-VEXMOR-D"));
    const auto identity = openIdentity(home, *settings.header("X-VEXMOR-D"));
    ASSERT_TRUE(identity && identity->isDictionary()) << *settings.header("X-VEXMOR-D");
    platform::UserDefaults defaults((home.dir.path() / "config/Tessaro/defaults.json").string());
    EXPECT_EQ((*identity)["application_installation_uuid"].stringValue(),
              defaults.stringForKey("com.vexmor.iuuid").value_or("none"));
    if (fs::exists("/etc/machine-id")) {
        const std::string device = (*identity)["mac_hardware_uuid"].stringValue();
        EXPECT_EQ(device.size(), 64u) << identity->description();
        EXPECT_EQ(device.find(readFile("/etc/machine-id").substr(0, 32)), std::string::npos);
    }
    EXPECT_EQ((*identity)["model"].stringValue(), machineModel());
    utsname system{};
    uname(&system);
    EXPECT_TRUE(
        (*identity)["os_version"].stringValue().ends_with(std::string("/") + system.release))
        << identity->description();
}

TEST(ReporterEndToEnd, SecondStartIsIgnoredWithAMessage) {
    Home home;
    std::string err;
    const int status = runProbe(home, "twice", unusedEndpoint(), &err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << err;
    EXPECT_NE(err.find("[Vexmor] startWithAPIKey: called more than once. startWithAPIKey: should "
                       "only be called once, at app launch time. This call is being ignored."),
              std::string::npos)
        << err;
}

TEST(ReporterEndToEnd, EventsAreUploadedAsGzipLogs) {
    Home home;
    HttpServer server;
    server.setFallback(settingsAnswer(
        "<key>app</key><dict><key>status</key><string>activated</string></dict>"
        "<key>features</key><dict><key>collect_analytics</key><true/></dict>"
        "<key>analytics</key><dict><key>url</key><string>" +
        server.url("/events") +
        "</string><key>max_pending_send_file_count</key><integer>10</integer></dict>"));
    std::string err;
    const int status = runProbe(home, "analytics", server.url("/"), &err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;

    // Every event log that went up, unpacked: "0.log", "1.log", ...
    std::vector<std::pair<std::string, std::string>> logs;
    for (const auto& r : server.requests()) {
        if (r.method != "POST" || r.target != "/events") continue;
        const std::string name = "filename=\"";
        for (size_t at = r.body.find(name); at != std::string::npos;
             at = r.body.find(name, at + 1)) {
            const size_t nameEnd = r.body.find('"', at + name.size());
            const std::string file = r.body.substr(at + name.size(), nameEnd - at - name.size());
            const std::string marker = "\r\n\r\n";
            const size_t start = r.body.find(marker, at) + marker.size();
            const size_t end = r.body.find("\r\n--", start);
            const fs::path gz = home.dir.path() / "log.gz";
            testsupport::writeFile(gz, r.body.substr(start, end - start));
            const fs::path plain = home.dir.path() / "log";
            const std::string command = "gzip -dc '" + gz.string() + "' > '" + plain.string() + "'";
            ASSERT_EQ(std::system(command.c_str()), 0) << file;
            logs.emplace_back(file.substr(0, file.size() - 4), readFile(plain));
        }
    }

    // The first start's "app_installed" (priority 0) asked for a pass as soon
    // as settings came; its fragment went up packaged.
    std::string high;
    for (const auto& [file, text] : logs)
        if (file == "0.log") high = text;
    ASSERT_FALSE(high.empty()) << "no 0.log.zip was uploaded";
    const size_t firstLine = high.find('\n');
    EXPECT_NE(high.substr(0, firstLine).find("\tmetadata\t"), std::string::npos) << high;
    EXPECT_NE(high.find("\"api_key\":\"3f9c1e7a0b5d2486c1e9f0a7d3b6524e8c1a9f07\""),
              std::string::npos);
    EXPECT_NE(high.find("\tapp_installed\t"), std::string::npos) << high;

    // The launch is logged too; every log is headed by the build, the
    // machine and the device's and installation's identifiers.
    bool launched = false;
    platform::UserDefaults defaults((home.dir.path() / "config/Tessaro/defaults.json").string());
    for (const auto& [file, log] : logs) {
        SCOPED_TRACE(file + ":\n" + log);
        launched |= log.find("\tapp_launched\t") != std::string::npos;
        const std::string head = log.substr(0, log.find('\n'));
        size_t json = 0;
        for (int tab = 0; tab < 3 && json != std::string::npos; ++tab)
            json = head.find('\t', json + 1);
        ASSERT_NE(head.find("\tmetadata\t"), std::string::npos);
        ASSERT_NE(json, std::string::npos);
        const auto metadata = platform::Value::fromJSON(head.substr(json + 1));
        ASSERT_TRUE(metadata && metadata->isDictionary());
        const platform::Value& m = *metadata;
        EXPECT_EQ(m["bundle_id"].stringValue(), "com.norvane.tessaro");
        EXPECT_EQ(m["bundle_version"].stringValue(), "12");
        EXPECT_EQ(m["bundle_short_version"].stringValue(), "1.2");
        EXPECT_EQ(m["model"].stringValue(), machineModel());
        EXPECT_FALSE(m["os_version"].stringValue().empty());
        EXPECT_FALSE(m["locale"].stringValue().empty());
        EXPECT_TRUE(m.contains("cpu"));
        EXPECT_EQ(m["install_id"].stringValue(),
                  defaults.stringForKey("com.vexmor.iuuid").value_or("none"));
        if (fs::exists("/etc/machine-id")) {
            EXPECT_EQ(m["device_id"].stringValue().size(), 64u);
        }
    }
    EXPECT_TRUE(launched) << logs.size() << " logs";
}

// The user's no over a start after a crash, with a service that asks for
// reports and analytics: the collector learns nothing of the device, gets no
// report and no event log, and nothing of the crash stays on disk. Opting
// out before the crash captures nothing in the first place.
TEST(ReporterEndToEnd, UserOptOutSendsAndKeepsNothing) {
    for (bool beforeCrash : {false, true}) {
        SCOPED_TRACE(beforeCrash ? "opted out before the crash" : "opted out after the crash");
        Home home;
        const fs::path defaultsPath = home.dir.path() / "config/Tessaro/defaults.json";
        auto optOut = [&] {
            platform::UserDefaults defaults(defaultsPath.string());
            defaults.setObject("VexmorShouldCollectCrashReports", false);
        };
        if (beforeCrash) optOut();
        const int crashed = runProbe(home, "crash", unusedEndpoint());
        ASSERT_TRUE(WIFSIGNALED(crashed) && WTERMSIG(crashed) == SIGSEGV) << crashed;
        ASSERT_EQ(fs::exists(home.data() / "crash_marker"), !beforeCrash);
        if (!beforeCrash) optOut();

        HttpServer server;
        server.setFallback(
            settingsAnswer("<key>app</key><dict><key>status</key><string>activated</string>"
                           "<key>reports_url</key><string>" +
                           server.url("/reports") +
                           "</string></dict>"
                           "<key>settings</key><dict><key>collect_reports</key><true/></dict>"
                           "<key>features</key><dict><key>collect_analytics</key><true/></dict>"
                           "<key>analytics</key><dict><key>url</key><string>" +
                           server.url("/events") + "</string></dict>"));
        std::string err;
        const int status = runProbe(home, "settle", server.url("/"), &err);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
        EXPECT_NE(err.find("analytics off"), std::string::npos) << err;

        const auto requests = server.requests();
        ASSERT_FALSE(requests.empty());
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "GET") << r.target;
            EXPECT_NE(r.target.find("/settings?"), std::string::npos) << r.target;
            for (const char* header : {"X-VEXMOR-D", "X-VEXMOR-E"})
                EXPECT_FALSE(r.header(header)) << header;
            EXPECT_EQ(r.header("X-VEXMOR-DEVICE-STATE"), "0");
        }
        // Only the settings cache is left.
        for (const auto& entry : fs::recursive_directory_iterator(home.data())) {
            if (!entry.is_directory()) {
                EXPECT_EQ(entry.path().filename(), "settings.plist") << entry.path();
            }
        }
    }
}

// Everything the reporter keeps is the user's alone, whatever the umask:
// records, the crash marker, logs, the settings cache, reports and event
// logs 0600, their folders 0700. What an older version left open to others
// is made private at the next start.
TEST(ReporterEndToEnd, EveryFileTheReporterKeepsIsPrivate) {
    for (mode_t mask : {mode_t{022}, mode_t{000}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        Home home;
        // As an older version left them.
        const fs::path older = home.data() / "sendable/older.vxm";
        fs::create_directories(older.parent_path());
        testsupport::writeFile(older, "older report");
        testsupport::writeFile(home.data() / "older-session.vxmlog", "older log");
        for (const fs::path& p :
             {home.dir.path() / "cache/com.vexmor.data", home.data(), older.parent_path()})
            fs::permissions(p, fs::perms(0755));
        fs::permissions(older, fs::perms(0644));
        fs::permissions(home.data() / "older-session.vxmlog", fs::perms(0666));

        // Every file and folder under the reporter's data, each of them
        // private; the kinds seen so far in `kinds`.
        std::set<std::string> kinds;
        auto checkEverything = [&] {
            std::vector<fs::path> everything = {home.dir.path() / "cache/com.vexmor.data",
                                                home.data()};
            for (const auto& entry : fs::recursive_directory_iterator(home.data()))
                everything.push_back(entry.path());
            for (const fs::path& p : everything) {
                struct stat info {};
                ASSERT_EQ(lstat(p.c_str(), &info), 0) << p;
                const bool directory = S_ISDIR(info.st_mode);
                ASSERT_TRUE(directory || S_ISREG(info.st_mode)) << p;
                EXPECT_EQ(info.st_mode & 07777, directory ? 0700u : 0600u) << p;
                if (directory) continue;
                const std::string name = p.filename().string();
                if (name == "crash_marker" || name == "settings.plist" || name == "session.vxmlog")
                    kinds.insert(name);
                if (p.extension() == ".vxmrecord") kinds.insert("record");
                if (p.extension() == ".vxmlog" && name != "session.vxmlog")
                    kinds.insert("crash log");
                if (p.parent_path().filename() == "prepared") kinds.insert("prepared report");
                if (p == older) kinds.insert("older report");
                if (p.extension() == ".log") kinds.insert("event log");
                if (p.extension() == ".zip") kinds.insert("packaged event log");
            }
        };

        // Reports and event logs go nowhere, so they stay.
        HttpServer server;
        server.setFallback(settingsAnswer(
            "<key>app</key><dict><key>status</key><string>activated</string>"
            "<key>reports_url</key><string>" +
            unusedEndpoint() +
            "reports</string></dict>"
            "<key>settings</key><dict><key>collect_reports</key><true/></dict>"
            "<key>features</key><dict><key>prompt_enabled</key><true/>"
            "<key>collect_analytics</key><true/></dict>"
            "<key>analytics</key><dict><key>url</key><string>" +
            unusedEndpoint() +
            "events</string><key>max_pending_send_file_count</key><integer>10</integer></dict>"));
        // The first start packages its install event at once; then a crash,
        // and a start whose report waits for the user's answer.
        for (const char* which : {"hold", "crash", "hold"}) {
            SCOPED_TRACE(which);
            std::string err;
            const int status = runProbe(home, which, server.url("/"), &err, mask);
            if (std::string(which) == "crash") {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
            } else {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
            }
            checkEverything();
        }
        EXPECT_EQ(kinds,
                  (std::set<std::string>{"record", "crash_marker", "settings.plist",
                                         "session.vxmlog", "crash log", "prepared report",
                                         "older report", "event log", "packaged event log"}));
        struct stat defaults {};
        ASSERT_EQ(stat((home.dir.path() / "config/Tessaro/defaults.json").c_str(), &defaults), 0);
        EXPECT_EQ(defaults.st_mode & 07777, 0600u);
    }
}
