// The real `run` program against a temporary Xcode-like build tree, the
// loopback server standing in for the vendor's API, and private XDG folders
// where a recorder application plays the vendor's desktop app.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/core/Value.h"
#include "reporter/macho/MachOBuilder.h"
#include "reporter/web/VXMWebClientTransaction.h"
#include "reporter/web/VXMWebRequest.h"
#include "run/RunTool.h"
#include "support/HttpServer.h"
#include "support/PrivateSystemLog.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using testsupport::HttpRecord;
using testsupport::HttpScript;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A 40-character key. Tests drop its first character to get a 39-character key that the tool
// refuses. The upload path carries it verbatim, as in "/api/v1/<key>/dsyms".
const std::string kKey = "0123456789abcdef0123456789abcdef01234567";
// 64 characters. The onboarding request carries a secret as X-Vexmor-Build-Secret only at this
// length; the 63-character case sends no such header and still exits 0.
const std::string kSecret(64, 'S');
// The two lines the tool prints right after an upload's status line, one per slice of the fat
// fixture, in the order x86_64 then arm64.
const std::string kFatUUIDs =
    "UUID:4c4c449b55553144a16fb0394385a9fb Slice:x86_64\n"
    "UUID:4c4c44d555553144a1fe1708b7cd3d3f Slice:arm64\n";

// Everything runTool learns from one run: how it ended, the whole of standard error, and the peak
// memory of the process it waited for.
struct Result {
    // Stays -1 when the waited process did not exit normally, for example when it was ended by
    // SIGTERM, because runTool uses WEXITSTATUS only when WIFEXITED holds.
    int status = -1;
    std::string err;
    // Taken from wait4's ru_maxrss, which Linux reports in kibibytes. Without a parent name, the
    // waited process is the tool itself; with one, it is the renamed wrapper.
    long peakResidentKiB = 0;  // of the tool's process
};

// Runs a shell command through the support helper and returns its output. The python3, xmllint and
// readelf checks below use it.
std::string shell(const std::string& command) {
    return testsupport::commandOutput(command);
}

// Builds a dictionary with string values, inserted in the map's sorted key order, and returns it
// as plist XML. Both bundle Info.plists and the recorder's Info.plist come from here.
std::string plist(const std::map<std::string, std::string>& entries) {
    platform::Value d = platform::Value::dictionary();
    for (const auto& [k, v] : entries) d.set(k, v);
    return *d.toPlistXML();
}

// One multipart field: name, file name (empty for text) and content.
struct Part {
    // contentType stays empty when the part's head has no "Content-Type: " line. fileName stays
    // empty for text fields, which is what textFields keys on.
    std::string name, fileName, contentType, content;
};

// Splits a multipart body on the fixed boundary AaB03x and returns the parts in body order. The
// closing delimiter "--AaB03x--" never matches the opening pattern, because that pattern needs
// "\r\n" right after the boundary. A last part with no following delimiter is dropped.
std::vector<Part> parts(const std::string& body) {
    std::vector<Part> out;
    const std::string boundary = "--AaB03x\r\n";
    size_t at = body.find(boundary);
    while (at != std::string::npos) {
        size_t start = at + boundary.size();
        // A part ends at the CRLF before the next delimiter. That CRLF belongs to the delimiter,
        // so content excludes it and zip bytes compare exactly.
        size_t next = body.find("\r\n--AaB03x", start);
        if (next == std::string::npos) break;
        std::string chunk = body.substr(start, next - start);
        // Headers end at the first blank line, and the content starts four bytes later, just past
        // "\r\n\r\n".
        size_t headEnd = chunk.find("\r\n\r\n");
        std::string head = chunk.substr(0, headEnd);
        Part p;
        p.content = chunk.substr(headEnd + 4);
        // Returns the text between the quotes after key=", or an empty string when the key is
        // absent. The name of a text part and a file's name both come from the Content-Disposition
        // head.
        auto quoted = [&](const std::string& key) {
            size_t k = head.find(key + "=\"");
            if (k == std::string::npos) return std::string();
            // Skips the key, the '=' and the opening quote; for "name" that is 4 + 2 = 6
            // characters.
            k += key.size() + 2;
            return head.substr(k, head.find('"', k) - k);
        };
        p.name = quoted("name");
        p.fileName = quoted("filename");
        // 14 is the length of "Content-Type: ", so the value runs from there to the end of that
        // header line.
        size_t ct = head.find("Content-Type: ");
        if (ct != std::string::npos)
            p.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
        out.push_back(p);
        // The search resumes two bytes past the delimiter's leading CRLF, so the next
        // "--AaB03x\r\n" is found as the following part's opening.
        at = body.find(boundary, next + 2);
    }
    return out;
}

// Keeps the (name, content) pairs of parts without a file name, in order. A vector of pairs rather
// than a map keeps repeated names such as the per-slice dsym[uuids][][uuid] fields, and keeps
// their order comparable.
std::vector<std::pair<std::string, std::string>> textFields(const HttpRecord& r) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : parts(r.body))
        if (p.fileName.empty()) out.emplace_back(p.name, p.content);
    return out;
}

// The server's base URL with every trailing '/' removed. The tool appends paths that begin with
// "/", so request targets then start with a single slash.
std::string origin(const testsupport::HttpServer& server) {
    std::string url = server.url("");
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Polls up to 200 times at 25 ms each, about 5 seconds, because the recorder is started by the
// tool and may write after the tool has exited. The recorder renames a finished file into place,
// so existence means the content is complete.
bool waitForFile(const fs::path& p) {
    for (int i = 0; i < 200 && !fs::exists(p); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return fs::exists(p);
}

// A build tree as Xcode leaves it before the last build phase, plus the
// folders a user session would have.
class RunTool : public ::testing::Test {
  protected:
    // Each test gets its own root, so Products, cache and the XDG folders start empty every time.
    testsupport::TempDir root{"tessaro-run"};
    // Receives the requests of tests that use the default origin. Tests that need a clean request
    // count or their own scripted answers create a local server and repoint VEXMOR_API_ORIGIN at
    // it.
    testsupport::HttpServer server;
    fs::path src = root / "Project";
    fs::path products = root / "Products";
    // XDG_CACHE_HOME for the tool. Hand-over copies of dSYMs land under it, in buildsFolder.
    fs::path cache = root / "cache";
    // The complete environment the tool receives. runTool and startDetachedTool pass only these
    // entries, so nothing leaks in from the test process.
    run::Environment env;
    // The /dev/log the tool sends to, when a test gives one.
    testsupport::PrivateSystemLog* systemLog = nullptr;
    // Exit code of the forked child when it cannot enter the private system log. It differs from
    // the 125, 126 and 127 used for other setup failures, so a test can skip instead of failing.
    static constexpr int kNoPrivateSystemLog = 121;

    // Lays out a product bundle and its dSYM, both holding the same fat x86_64/arm64 fixture so
    // their UUIDs agree with kFatUUIDs. It then sets the build variables a run script phase would
    // see. HOME and every XDG folder point inside root, and the system-wide XDG lists name an
    // empty folder, so no real desktop entry, mime list or stored default is found.
    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(products / "App.app/Contents/MacOS");
        fs::create_directories(products / "App.app.dSYM/Contents/Resources/DWARF");
        fs::create_directories(root / "home");
        fs::create_directories(root / "config");
        fs::create_directories(root / "data/applications");
        fs::create_directories(root / "empty");
        fs::copy_file(
            std::string(TESSARO_SOURCE_DIR) + "/tests/reporter/macho/data/fat-x86_64-arm64",
            products / "App.app/Contents/MacOS/App");
        // The dSYM's DWARF file is a byte copy of the executable, so both yield the same UUID
        // lines.
        fs::copy_file(products / "App.app/Contents/MacOS/App",
                      products / "App.app.dSYM/Contents/Resources/DWARF/App");
        writeFile(products / "App.app.dSYM/Contents/Info.plist",
                  plist({{"CFBundleIdentifier", "com.apple.xcode.dsym.com.example.app"}}));
        // Writes the default product Info.plist, with identifier com.example.app, build 77 and
        // short version 2.1.
        writeInfo({});
        // SRCROOT equals runTool's default working folder; the "outside the target" case breaks
        // exactly that. PLATFORM_NAME macosx is what appears as "mac" in the onboarding path and
        // in dsym[platform].
        env = {
            {"BUILT_PRODUCTS_DIR", products.string()},
            {"INFOPLIST_PATH", "App.app/Contents/Info.plist"},
            {"DWARF_DSYM_FOLDER_PATH", products.string()},
            {"DWARF_DSYM_FILE_NAME", "App.app.dSYM"},
            {"WRAPPER_NAME", "App.app"},
            {"EXECUTABLE_PATH", "App.app/Contents/MacOS/App"},
            {"PRODUCT_NAME", "App"},
            {"PLATFORM_NAME", "macosx"},
            {"CONFIGURATION", "Release"},
            {"SDKROOT", "/SDKs/MacOSX.sdk"},
            {"PROJECT_FILE_PATH", (src / "App.xcodeproj").string()},
            {"SRCROOT", src.string()},
            {"VEXMOR_API_ORIGIN", origin(server)},
            {"HOME", (root / "home").string()},
            {"PATH", "/usr/bin:/bin"},
            {"XDG_CACHE_HOME", cache.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_DIRS", (root / "empty").string()},
            {"XDG_DATA_DIRS", (root / "empty").string()},
        };
    }

    // Rewrites the product Info.plist from the defaults merged with `extra`, where an empty value
    // removes a key. For example, {{"CFBundleIdentifier", ""}} yields a plist without an
    // identifier, which the "no bundle identifier" case needs.
    void writeInfo(std::map<std::string, std::string> extra) {
        std::map<std::string, std::string> info = {{"CFBundleIdentifier", "com.example.app"},
                                                   {"CFBundleDisplayName", "Example App"},
                                                   {"CFBundleName", "App"},
                                                   {"CFBundleVersion", "77"},
                                                   {"CFBundleShortVersionString", "2.1"}};
        for (auto& [k, v] : extra) {
            if (v.empty())
                info.erase(k);
            else
                info[k] = v;
        }
        writeFile(products / "App.app/Contents/Info.plist", plist(info));
    }

    // A recorder application for `scheme`, in a bundle whose Info.plist holds
    // `build` as its CFBundleVersion.
    fs::path installRecorder(const std::string& scheme, const std::string& name,
                             const std::string& build) {
        // The recorder is a shell script that writes its first argument, the URL it was opened
        // with, to <root>/<name>.url. That file's path is returned for waitForFile and readFile.
        fs::path bundle = root / (name + ".app");
        fs::path exe = bundle / "Contents/MacOS" / name;
        fs::path record = root / (name + ".url");
        fs::create_directories(exe.parent_path());
        // Writing to a .tmp file and then renaming it means the record appears only once its whole
        // content is in place.
        writeFile(exe, "#!/bin/sh\nprintf '%s' \"$1\" > " + record.string() + ".tmp && mv " +
                           record.string() + ".tmp " + record.string() + "\n");
        chmod(exe.c_str(), 0755);
        // The two hand-over tests install builds 203 and 202 and then expect different hand-over
        // forms.
        writeFile(bundle / "Contents/Info.plist", plist({{"CFBundleVersion", build}}));
        // Exec ends in %u, so the opened URL becomes the script's $1. MimeType registers it for
        // the given scheme.
        writeFile(root / "data/applications" / (name + ".desktop"),
                  "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exe.string() +
                      " %u\nMimeType=x-scheme-handler/" + scheme + ";\n");
        // Appends to an existing mimeapps.list, or starts one with its section header, so several
        // recorders can be defaults for different schemes at once.
        std::string list = fs::exists(root / "config/mimeapps.list")
                               ? readFile(root / "config/mimeapps.list")
                               : "[Default Applications]\n";
        writeFile(root / "config/mimeapps.list",
                  list + "x-scheme-handler/" + scheme + "=" + name + ".desktop\n");
        return record;
    }

    // Runs the tool with exactly `env`, in `cwd` (default: SRCROOT), under a
    // parent process named `parent` when given.
    // `started`, when given, learns the process's id.
    Result runTool(std::vector<std::string> args, const std::string& parent = "",
                   std::optional<fs::path> cwd = std::nullopt,
                   std::atomic<pid_t>* started = nullptr) {
        // Captures only standard error, through a pipe. With `parent`, an intermediate process
        // renames itself and runs the tool as its child. After 60 seconds the directly forked
        // process is killed. The exit status and rusage come from wait4 on that process.
        std::string tool = toolPath();
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envp = environmentStrings();
        std::string dir = (cwd ? *cwd : src).string();

        int pipefd[2];
        // Both pipe ends are close-on-exec so that neither end leaks into the tool by inheritance;
        // the tool receives the write end only through dup2, which gives descriptor 2 no
        // close-on-exec flag. On failure a default Result with status -1 is returned.
        if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipefd[1], 2);
            // Entering the private system log happens in the child before exec, so only the tool's
            // process sees the substitute log.
            if (systemLog && !systemLog->enter()) _exit(kNoPrivateSystemLog);
            // 126 marks a working folder that could not be entered.
            if (chdir(dir.c_str()) != 0) _exit(126);
            // argv and envp point into the copied strings. execve returns only on failure, and 127
            // then marks it.
            auto exec = [&] {
                std::vector<char*> a, e;
                for (auto& s : argv) a.push_back(s.data());
                a.push_back(nullptr);
                for (auto& s : envp) e.push_back(s.data());
                e.push_back(nullptr);
                execve(tool.c_str(), a.data(), e.data());
                _exit(127);
            };
            // Without a parent name, the forked child becomes the tool, so the pid stored in
            // `started` is the tool's own.
            if (parent.empty()) exec();
            // PR_SET_NAME renames the calling thread, and the tool then starts as a child of a
            // process with that name. The kernel keeps at most 15 characters, which "xcsbuildd"
            // and "Xcode" fit.
            prctl(PR_SET_NAME, parent.c_str());
            pid_t child = fork();
            if (child == 0) exec();
            int status = 0;
            waitpid(child, &status, 0);
            // The wrapper relays the tool's exit code, or 125 if the tool did not exit normally.
            // _exit keeps this forked copy of the test process from running its exit handlers.
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
        }
        // The parent's copy of the write end must close, or read would never see end-of-file after
        // the tool exits.
        close(pipefd[1]);
        if (started) *started = pid;
        Result result;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[4096];
        for (;;) {
            pollfd p{pipefd[0], POLLIN, 0};
            // The 200 ms poll lets the deadline be checked even while the tool is silent. A read
            // of 0 (end-of-file) or an error ends the loop.
            if (poll(&p, 1, 200) > 0) {
                ssize_t n = read(pipefd[0], buf, sizeof buf);
                if (n <= 0) break;
                result.err.append(buf, static_cast<size_t>(n));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                break;
            }
        }
        close(pipefd[0]);
        int status = 0;
        rusage usage{};
        // Reaping with wait4 yields the exit status and the resource usage in one call. A run
        // ended by a signal reports status -1.
        wait4(pid, &status, 0, &usage);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.peakResidentKiB = usage.ru_maxrss;
        return result;
    }

    static std::string toolPath() { return std::string(TESSARO_BINARY_DIR) + "/bin/run"; }

    // One "NAME=value" string per entry, in the environment map's order.
    std::vector<std::string> environmentStrings() const {
        std::vector<std::string> envp;
        for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
        return envp;
    }

    // Starts the tool in SRCROOT with descriptors 0, 1 and 2 closed.
    pid_t startDetachedTool(std::vector<std::string> args) {
        // Everything is prepared before fork, so the child only changes folder, closes descriptors
        // and execs. The caller must reap the returned pid, and a failed fork returns -1.
        std::string tool = toolPath();
        std::vector<std::string> argv = {tool};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envp = environmentStrings();
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envp) e.push_back(s.data());
        e.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(src.c_str()) != 0) _exit(126);
            // Closing 0, 1 and 2 leaves them free, so the next descriptors the tool opens would
            // take them unless it fills them first.
            for (int fd = 0; fd <= 2; ++fd) close(fd);
            execve(tool.c_str(), a.data(), e.data());
            _exit(127);
        }
        return pid;
    }

    // Names of .zip files directly in Products. The tool's dSYM archive sits there while it is
    // being sent, and every run is expected to leave none behind.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(products))
            if (e.path().extension() == ".zip") out.push_back(e.path().filename());
        return out;
    }

    // Hand-over copies go under cache/com.vexmor.mac/<MD5 hex of the endpoint>/builds. Tests pass
    // the Info.plist endpoint when one is set, and the API origin otherwise.
    fs::path buildsFolder(const std::string& endpoint) {
        return cache / "com.vexmor.mac" / run::md5Hex(endpoint) / "builds";
    }
};

}  // namespace

// Two answers: 201 for the onboarding POST and 200 for the upload. Beyond status and output, this
// checks the exact headers and fields of both requests, and that the zip holds the dSYM folder
// byte for byte. A direct upload leaves neither a zip nor a cache folder.
TEST_F(RunTool, UploadsTheDSYM) {
    server.enqueue({.status = 201});
    server.enqueue({.status = 200});
    Result r = runTool({kKey, kSecret});
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this asserts that standard error
    // begins with the version banner.
    EXPECT_EQ(r.err.rfind("Vexmor.framework/run 1.3.11\n", 0), 0u) << r.err;
    // The UUID lines must follow the status line directly, so one search covers both.
    EXPECT_NE(r.err.find("\n\nVexmor: App.app.dSYM uploaded statusCode 200\n" + kFatUUIDs),
              std::string::npos)
        << r.err;

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const HttpRecord& onboard = requests[0];
    EXPECT_EQ(onboard.method, "POST");
    EXPECT_EQ(onboard.target, "/spi/v1/platforms/mac/apps/com.example.app/built");
    const std::map<std::string, std::string> onboardHeaders = {
        {"X-Vexmor-API-Key", kKey},
        {"X-Vexmor-Developer-Token", "5a1e90c3b7d24f6e8a0b13c9d7f2e4a6b8c0d1e3"},
        {"X-Vexmor-API-Client-Id", "com.vexmor.run"},
        {"User-Agent", "run/1.3.11"},
        {"X-Vexmor-API-Client-Build-Version", "143"},
        {"X-Vexmor-API-Client-Display-Version", "1.3.11"},
        {"X-Vexmor-Build-Secret", kSecret},
    };
    // header yields an optional, which compares equal to a string only when the header is present
    // with that value.
    for (const auto& [name, value] : onboardHeaders) EXPECT_EQ(onboard.header(name), value) << name;
    EXPECT_EQ(textFields(onboard),
              (std::vector<std::pair<std::string, std::string>>{{"app_name", "Example App"},
                                                                {"tool_details", "build server"}}));

    const HttpRecord& upload = requests[1];
    EXPECT_EQ(upload.target, "/api/v1/" + kKey + "/dsyms");
    // The upload's User-Agent carries the build number 143, while onboarding used the display
    // version 1.3.11.
    EXPECT_EQ(upload.header("User-Agent"), "run/143");
    EXPECT_EQ(upload.header("X-Vexmor-Developer-Token"),
              "5a1e90c3b7d24f6e8a0b13c9d7f2e4a6b8c0d1e3");
    // An empty optional tests false, so these two assert that the upload carries neither the key
    // nor the secret as headers.
    EXPECT_FALSE(upload.header("X-Vexmor-API-Key"));
    EXPECT_FALSE(upload.header("X-Vexmor-Build-Secret"));
    // Vector equality checks order as well. UUID and architecture fields alternate per slice, in
    // the same order as kFatUUIDs.
    EXPECT_EQ(textFields(upload), (std::vector<std::pair<std::string, std::string>>{
                                      {"app_id", "com.example.app"},
                                      {"dsym[version_number]", "77"},
                                      {"dsym[short_version_number]", "2.1"},
                                      {"dsym[platform]", "mac"},
                                      {"dsym[build_configuration]", "Release"},
                                      {"com_vexmor_run_version", "143"},
                                      {"dsym[uuids][][uuid]", "4c4c449b55553144a16fb0394385a9fb"},
                                      {"dsym[uuids][][architecture]", "x86_64"},
                                      {"dsym[uuids][][uuid]", "4c4c44d555553144a1fe1708b7cd3d3f"},
                                      {"dsym[uuids][][architecture]", "arm64"},
                                  }));
    auto all = parts(upload.body);
    // The file part comes after every text field, so it is the last part.
    ASSERT_EQ(all.back().name, "dsym[file]");
    EXPECT_EQ(all.back().contentType, "application/zip");
    EXPECT_EQ(fs::path(all.back().fileName).extension(), ".zip");

    // The archive unpacks to the dSYM folder, byte for byte.
    writeFile(root / "got.zip", all.back().content);
    fs::create_directories(root / "unpacked");
    // Extracting with python3's zipfile and finding App.app.dSYM at the top shows the archive is
    // rooted at the dSYM folder's own name.
    shell("python3 -m zipfile -e " + (root / "got.zip").string() + " " +
          (root / "unpacked").string());
    EXPECT_EQ(readFile(root / "unpacked/App.app.dSYM/Contents/Resources/DWARF/App"),
              readFile(products / "App.app.dSYM/Contents/Resources/DWARF/App"));
    EXPECT_EQ(readFile(root / "unpacked/App.app.dSYM/Contents/Info.plist"),
              readFile(products / "App.app.dSYM/Contents/Info.plist"));
    EXPECT_TRUE(leftovers().empty());
    // No cache folder appears when the tool uploads itself rather than handing over.
    EXPECT_FALSE(fs::exists(cache / "com.vexmor.mac"));
}

TEST_F(RunTool, RetriesAndJudgesTheAnswers) {
    // Each case scripts the server's statuses in order: onboarding first, then upload attempts. An
    // onboarding failure does not stop the upload. Two upload attempts are made before exit 1, and
    // only some 2xx statuses count: 201 and 200 succeed, 202 does not.
    const struct {
        const char* name;
        std::vector<int> statuses;  // onboarding, then uploads
        std::string secret;
        int exit;
        size_t requests;
        std::vector<std::string> printed, notPrinted;
    } cases[] = {
        {"second upload succeeds",
         {500, 500, 201},
         kSecret,
         0,
         3,
         {"Could not be onboarded statusCode 500", "App.app.dSYM uploaded statusCode 201"},
         {"could not be uploaded"}},
        {"202 is no success",
         {200, 202, 202},
         kSecret,
         1,
         3,
         {"App.app.dSYM could not be uploaded statusCode 202\n" + kFatUUIDs},
         {"App.app.dSYM uploaded"}},
        {"63-byte secret is ignored", {200, 200}, std::string(63, 'S'), 0, 2, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case makes requests() count only this case's requests.
        testsupport::HttpServer local;
        env["VEXMOR_API_ORIGIN"] = origin(local);
        for (int s : c.statuses) local.enqueue({.status = s});
        Result r = runTool({kKey, c.secret});
        EXPECT_EQ(r.status, c.exit) << r.err;
        auto requests = local.requests();
        EXPECT_EQ(requests.size(), c.requests);
        for (const auto& text : c.printed) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        for (const auto& text : c.notPrinted)
            EXPECT_EQ(r.err.find(text), std::string::npos) << r.err;
        // Only the onboarding request carries the secret.
        for (const auto& req : requests)
            EXPECT_EQ(req.header("X-Vexmor-Build-Secret").has_value(),
                      c.secret.size() == 64 && req.target.rfind("/spi/", 0) == 0);
        EXPECT_TRUE(leftovers().empty());
    }

    // A dSYM that cannot be compressed ends the run before any upload.
    ASSERT_EQ(mkfifo((products / "App.app.dSYM/Contents/pipe").c_str(), 0644), 0);
    testsupport::HttpServer local;
    env["VEXMOR_API_ORIGIN"] = origin(local);
    Result compress = runTool({kKey});
    EXPECT_EQ(compress.status, 1);
    EXPECT_NE(compress.err.find("\n\nVexmor: Compression of App.app.dSYM failed, unable to "
                                "upload.\n\n"),
              std::string::npos)
        << compress.err;
    EXPECT_EQ(local.requests().size(), 1u);  // the onboarding only
    EXPECT_TRUE(leftovers().empty());
    // Removed so the transport case below zips a normal dSYM again.
    fs::remove(products / "App.app.dSYM/Contents/pipe");

    // Nobody listens: both attempts fail with the transport error.
    env["VEXMOR_API_ORIGIN"] =
        "http://127.0.0.1:" + std::to_string(testsupport::HttpServer::unusedPort());
    Result r = runTool({kKey});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Could not be onboarded statusCode 0 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("App.app.dSYM could not be uploaded statusCode 0 "), std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

// An answer larger than the tool can need fails its request at the bound:
// the upload counts as failed (and is tried again), with memory to spare.
TEST_F(RunTool, OversizedAnswersFailAtTheBound) {
    // A plain run with small answers sets the baseline peak memory that the oversized cases are
    // measured against.
    server.enqueue({.status = 201});
    server.enqueue({.status = 201});
    Result plain = runTool({kKey});
    ASSERT_EQ(plain.status, 0) << plain.err;

    // The bound a single answer may reach. Growth beyond the baseline must stay below it in KiB
    // plus 16 MiB of slack, that is bound / 1024 + 16384 KiB.
    const uint64_t bound = VXMWebRequest::kUploadMaximumResponseSize;
    const struct {
        const char* name;
        HttpScript answer;
    } cases[] = {{"endless", {.status = 201, .endless = true}},
                 {"huge", {.status = 201, .fillBytes = 1u << 30}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::HttpServer local;
        env["VEXMOR_API_ORIGIN"] = origin(local);
        // Three answers, because onboarding and both upload attempts each fail at the bound. The
        // status line still shows 201, since the status arrived before the body overran.
        for (int i = 0; i < 3; ++i) local.enqueue(c.answer);  // onboarding, two uploads
        Result r = runTool({kKey});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(local.requests().size(), 3u) << r.err;
        EXPECT_NE(r.err.find("Could not be onboarded statusCode 201 "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("App.app.dSYM could not be uploaded statusCode 201 "),
                  std::string::npos)
            << r.err;
        EXPECT_LT(r.peakResidentKiB - plain.peakResidentKiB,
                  static_cast<long>(bound / 1024 + 16 * 1024));
        EXPECT_TRUE(leftovers().empty());
    }
}

// A service that answers a byte a second fails each request at the answer
// limit (shortened here; it can only be shortened): the tool tries its
// requests, says the upload timed out and exits 1 instead of running on for
// hours.
TEST_F(RunTool, TrickledAnswersFailAtTheAnswerLimit) {
    testsupport::HttpServer local;
    env["VEXMOR_API_ORIGIN"] = origin(local);
    // The answer limit is cut to 2 seconds. Each 100-byte body trickles at one byte per second, so
    // a body would take about 100 seconds while the headers arrive at once. That is why the
    // timeout is reported alongside statusCode 201.
    env["VEXMOR_ANSWER_TIME_LIMIT"] = "2";
    local.setFallback({.status = 201,
                       .body = std::string(100, 'a'),
                       .trickleChunk = 1,
                       .tricklePause = std::chrono::seconds(1),
                       .trickleBodyOnly = true});
    const auto start = std::chrono::steady_clock::now();
    Result r = runTool({kKey});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(local.requests().size(), 3u);  // onboarding, two uploads
    EXPECT_NE(r.err.find("Could not be onboarded statusCode 201 The request timed out."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("App.app.dSYM could not be uploaded statusCode 201 The request timed "
                         "out.\n" +
                         kFatUUIDs),
              std::string::npos)
        << r.err;
    // Three requests at about 2 seconds each stay well under 30 seconds. Without the limit, the
    // same run would take about 300 seconds.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(leftovers().empty());

    // A longer setting leaves the built-in limit as it is.
    env["VEXMOR_ANSWER_TIME_LIMIT"] = "3600";
    // Called in the test process, not the tool. A setting of 3600 seconds, above the built-in 60,
    // leaves answerLimit at 60 seconds.
    run::applyAnswerTimeLimit(env);
    EXPECT_EQ(VXMWebClientTransaction::answerLimit(), std::chrono::seconds(60));
}

// A termination signal during the upload ends the tool without its dSYM
// zip, as a failure does.
TEST_F(RunTool, TerminationDuringTheUploadLeavesNoZip) {
    // The upload's answer is held for 30 seconds, which keeps the tool mid-upload with its zip
    // present while the signal arrives.
    server.enqueue({.status = 201});
    server.enqueue({.status = 200, .delay = std::chrono::seconds(30)});
    std::atomic<pid_t> pid{0};
    Result r;
    // runTool blocks, so it runs on its own thread. It stores the pid right after fork, before the
    // tool can make any request, so once two requests have arrived the pid is set.
    std::thread tool([&] { r = runTool({kKey}, "", std::nullopt, &pid); });
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(30)));
    EXPECT_FALSE(leftovers().empty());  // the zip being sent
    kill(pid, SIGTERM);
    tool.join();
    // -1 means the process ended by the signal rather than through an exit.
    EXPECT_EQ(r.status, -1) << r.err;  // ended by the signal
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunTool, FailedChecksSendNothing) {
    // Takes the environment by value and returns a copy without the named variables, so base stays
    // intact.
    auto without = [](run::Environment e, std::initializer_list<const char*> names) {
        for (const char* n : names) e.erase(n);
        return e;
    };
    const run::Environment base = env;
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(src, root / "link");

    // A thin executable whose version command declares 10.5, which the tool reports as older than
    // OS X 10.6.
    machofixture::Thin old;
    old.commands = {machofixture::versionMinCommand(0x24, machofixture::packVersion(10, 5),
                                                    machofixture::packVersion(10, 6))};
    // A thin executable with no commands set. For the iOS case, the environment below supplies
    // TARGETED_DEVICE_FAMILY and a 3.2 deployment target, which the tool reports as older than iOS
    // 4.0.
    machofixture::Thin noVersion;
    noVersion.cpuType = 12;
    noVersion.cpuSubtype = 9;
    noVersion.wide = false;
    writeFile(products / "App.app/Contents/MacOS/Old", old.bytes());
    writeFile(products / "App.app/Contents/MacOS/Phone", noVersion.bytes());
    run::Environment oldMac = base;
    oldMac["EXECUTABLE_PATH"] = "App.app/Contents/MacOS/Old";
    run::Environment oldPhone = base;
    oldPhone["EXECUTABLE_PATH"] = "App.app/Contents/MacOS/Phone";
    oldPhone["TARGETED_DEVICE_FAMILY"] = "1,2";
    oldPhone["IPHONEOS_DEPLOYMENT_TARGET"] = "3.2";
    // SRCROOT names a folder other than the working folder, which the tool reports as a scheme
    // post-action rather than a target phase.
    run::Environment elsewhere = base;
    elsewhere["SRCROOT"] = (root / "elsewhere").string();
    run::Environment noInfo = base;
    noInfo["INFOPLIST_PATH"] = "App.app/Contents/Missing.plist";
    run::Environment noDSYM = base;
    noDSYM["DWARF_DSYM_FILE_NAME"] = "Other.app.dSYM";

    // The expected message quotes the Info.plist path followed by a space.
    const std::string info = (products / "App.app/Contents/Info.plist").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        run::Environment env;
        std::string expected;
        bool noIdentifier = false;
    } cases[] = {
        {"no key",
         {},
         base,
         "\n\nVexmor: Configuration Issue\n\nVexmor API key not set. Your Vexmor run script build "
         "phase should contain your API key:\n./Vexmor.framework/run YOUR_API_KEY "
         "YOUR_BUILD_SECRET\n\n"},
        {"39-character key",
         {kKey.substr(1)},
         base,
         "Configuration Issue\n\nVexmor API key not valid."},
        {"key with a line break", {kKey.substr(1) + "\n"}, base, "Vexmor API key not valid."},
        // The variables are checked before anything reads the Info.plist.
        {"no products folder",
         {kKey},
         without(base, {"BUILT_PRODUCTS_DIR", "INFOPLIST_PATH"}),
         "Failed to Detect Build Environment\n\nBUILT_PRODUCTS_DIR value not found in environment"},
        {"no dSYM name",
         {kKey},
         without(base, {"DWARF_DSYM_FILE_NAME", "DWARF_DSYM_FOLDER_PATH"}),
         "DWARF_DSYM_FILE_NAME value not found in environment"},
        {"no Info.plist",
         {kKey},
         noInfo,
         "Info.plist Error\n\nUnable to process Info.plist at path " + products.string() +
             "/App.app/Contents/Missing.plist\nThis could be a timing issue, make sure the Vexmor "
             "run script build phase is the last build phase and no other scripts have moved "
             "App.app from the location Xcode generated it."},
        {"no bundle identifier",
         {kKey},
         base,
         "Required Info.plist Value Not Found\n\nA CFBundleIdentifier value in your Info.plist is "
         "required. Please confirm this value is present in " +
             info + " \n\n",
         true},
        {"no dSYM",
         {kKey},
         noDSYM,
         "dSYM Error\n\nUnable to process Other.app.dSYM at path " + products.string() +
             "/Other.app.dSYM\nMake sure"},
        {"outside the target",
         {kKey},
         elsewhere,
         "Use a Target Run Script Build Phase\n\nMake sure "
         "the Vexmor command is added to your project Target and not the scheme 'Post-actions'."
         "\n\nThen, Build your project to continue.\n\n(Vexmor error 602)"},
        {"macOS 10.5",
         {kKey},
         oldMac,
         "Unsupported OS X Version\n\nWe have detected that this build of App supports an older "
         "version of OS X than OS X 10.6."},
        {"iOS 3.2",
         {kKey},
         oldPhone,
         "Unsupported iOS Version\n\nWe have detected that this build of App supports an older "
         "version of iOS than iOS 4.0."},
        {"no platform",
         {kKey},
         without(base, {"PLATFORM_NAME"}),
         "\n\nVexmor: Failure determining project platform."},
    };
    // Every case must exit 1, print the banner first and leave no zip. After the loop, the default
    // server must have received no request at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Info.plist is rewritten on every pass, so only the "no bundle identifier" case lacks
        // the identifier.
        writeInfo(c.noIdentifier ? std::map<std::string, std::string>{{"CFBundleIdentifier", ""}}
                                 : std::map<std::string, std::string>{});
        env = c.env;
        Result r = runTool(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("Vexmor.framework/run 1.3.11\n", 0), 0u);
        EXPECT_TRUE(leftovers().empty());
    }
    EXPECT_EQ(server.requests().size(), 0u);

    // SRCROOT naming the current folder through a symbolic link is accepted.
    writeInfo({});
    // The working folder is src and SRCROOT names it through the symbolic link, so the tool
    // compares resolved folders and runs on to exit 0.
    env = base;
    env["SRCROOT"] = (root / "link").string();
    EXPECT_EQ(runTool({kKey}).status, 0);
}

// Without an origin (the built-in one is a placeholder under ".invalid") the
// tool says so and fails before it reads, zips or sends anything: even with
// every input gone it names the origin, not a missing input.
TEST_F(RunTool, WithoutAnOriginNothingIsReadOrSent) {
    // Builds that carry a real origin cannot show this behaviour, so the test skips there.
    if (run::originIsConfigured({})) GTEST_SKIP() << "this build names an upload origin";
    // Read, the Info.plist would fail the run with a message of its own.
    env["INFOPLIST_PATH"] = "App.app/Contents/Missing.plist";
    // The artifact request is a tripwire as well: if the tool got as far as writing it,
    // vexmor.plist would appear in Products.
    env["VEXMOR_CREATE_ARTIFACT"] = "YES";
    const std::string usage =
        "The API key and the zipped dSYM go to the origin in VEXMOR_API_ORIGIN, e.g.\n"
        "VEXMOR_API_ORIGIN=https://symbols.example.com ./Vexmor.framework/run YOUR_API_KEY\n";
    const struct {
        const char* name;
        std::optional<std::string> origin;
        std::string expected;
    } cases[] = {
        {"built-in origin", std::nullopt,
         "Configuration Issue\n\nNo upload origin configured: " + run::defaultAPIOrigin({}) +
             " is a placeholder that leads nowhere.\n" + usage},
        {"an origin under .invalid", "https://symbols.example.invalid",
         "No upload origin configured: https://symbols.example.invalid is a placeholder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the variable, so the first case meets the built-in origin and
        // the second a .invalid one.
        env.erase("VEXMOR_API_ORIGIN");
        if (c.origin) env["VEXMOR_API_ORIGIN"] = *c.origin;
        Result r = runTool({kKey});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Info.plist"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(products / "vexmor.plist"));
        EXPECT_TRUE(leftovers().empty());
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // The usage says how an origin is configured.
    Result r = runTool({});
    EXPECT_NE(r.err.find("Vexmor API key not set."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
}

TEST_F(RunTool, WritesTheKeyArtifact) {
    // With VEXMOR_CREATE_ARTIFACT set to YES and no path given, the artifact goes to
    // Products/vexmor.plist as a dictionary holding only VexmorAPIKey.
    env["VEXMOR_CREATE_ARTIFACT"] = "YES";
    Result r = runTool({kKey});
    ASSERT_EQ(r.status, 0) << r.err;
    auto artifact = platform::Value::fromPlist(readFile(products / "vexmor.plist"));
    ASSERT_TRUE(artifact);
    EXPECT_EQ(*artifact, platform::Value(platform::ValueDictionary{{"VexmorAPIKey", kKey}}));

    // A path in a missing folder cannot be written. The tool prints that failure but still exits
    // 0, so the artifact does not decide the run.
    env["VEXMOR_ARTIFACT_PATH"] = (root / "no/such/folder/key.plist").string();
    r = runTool({kKey});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(
        r.err.find("Failed to write data to artifact path " + env["VEXMOR_ARTIFACT_PATH"] + "\n\n"),
        std::string::npos);
    // With NO, no artifact is written even where a path is given.
    env["VEXMOR_CREATE_ARTIFACT"] = "NO";
    env["VEXMOR_ARTIFACT_PATH"] = (root / "off.plist").string();
    runTool({kKey});
    EXPECT_FALSE(fs::exists(root / "off.plist"));
}

TEST_F(RunTool, DebugOutputFromTheStoredDefaults) {
    // Stored defaults live under XDG_CONFIG_HOME/com.vexmor.run. A "debug" value of "YES" turns on
    // debug lines such as "Src root".
    fs::create_directories(root / "config/com.vexmor.run");
    writeFile(root / "config/com.vexmor.run/defaults.json", "{\"debug\": \"YES\"}");
    Result r = runTool({kKey});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\n\nVexmor: Src root " + src.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Run script build phase called from Xcode Bots 0"), std::string::npos);
    // The command line overrules the stored value.
    r = runTool({kKey, "-debug", "NO"});
    EXPECT_EQ(r.err.find("Src root"), std::string::npos) << r.err;
}

TEST_F(RunTool, HandsOverByBuildPlist) {
    // A recorder registered for the vexmor scheme at build 203 stands in for the desktop app, so
    // the tool hands over instead of uploading: the server sees nothing.
    fs::path record = installRecorder("vexmor", "Vexmor", "203");
    writeInfo({{"VexmorAPIEndpoint", "https://api.example.test"}});
    Result r = runTool({kKey, "-debug", "YES"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Install path file://" + (root / "Vexmor.app").string() + "/"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(server.requests().size(), 0u);
    ASSERT_TRUE(waitForFile(record));
    std::string url = readFile(record);

    // The builds folder is keyed by the Info.plist endpoint, because one is set here.
    fs::path builds = buildsFolder("https://api.example.test");
    std::vector<fs::path> folders(fs::directory_iterator(builds), fs::directory_iterator{});
    ASSERT_EQ(folders.size(), 1u);
    std::string uuid = folders[0].filename();
    // 36 characters is the UUID text form with four hyphens. The absence of a through f means any
    // letters are upper case.
    EXPECT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos);
    fs::path buildPlist = folders[0] / "Build.plist";
    // The recorder received a single query parameter: the encoded path of Build.plist inside the
    // new folder.
    EXPECT_EQ(url, "vexmor://xcode?VEXMOR_BUILD_PLIST_PATH=" + run::urlEncode(buildPlist.string()));

    auto build = platform::Value::fromPlist(readFile(buildPlist));
    ASSERT_TRUE(build);
    EXPECT_EQ((*build)["VEXMOR_API_KEY"].stringValue(), kKey);
    EXPECT_EQ((*build)["VEXMOR_RUN_VERSION"].stringValue(), "143");
    // The framework path is the folder that holds the run binary.
    EXPECT_EQ((*build)["VEXMOR_FRAMEWORK_PATH"].stringValue(),
              std::string(TESSARO_BINARY_DIR) + "/bin");
    EXPECT_EQ((*build)["PLATFORM_NAME"].stringValue(), "macosx");
    // XCODE_VERSION_ACTUAL is absent from env here, so Build.plist has no such key.
    EXPECT_FALSE((*build).contains("XCODE_VERSION_ACTUAL"));
    EXPECT_EQ((*build)["CFBundleIdentifier"].stringValue(), "com.example.app");
    EXPECT_EQ((*build)["Runner_Environment_Dictionary"]["PRODUCT_NAME"].stringValue(), "App");
    fs::path copied = folders[0] / "App.app.dSYM";
    // dSYMs lists the copy inside the build folder, and the copy's DWARF file matches the original
    // byte for byte.
    EXPECT_EQ((*build)["dSYMs"], platform::Value(platform::Value::Array{copied.string()}));
    EXPECT_EQ(readFile(copied / "Contents/Resources/DWARF/App"),
              readFile(products / "App.app.dSYM/Contents/Resources/DWARF/App"));
}

TEST_F(RunTool, HandsOverByQuery) {
    // At build 202, the recorder receives the build values in the query string instead of a
    // Build.plist path.
    fs::path record = installRecorder("vexmor", "Vexmor", "202");
    fs::rename(products / "App.app.dSYM", products / "App with space.app.dSYM");
    env["DWARF_DSYM_FILE_NAME"] = "App with space.app.dSYM";
    env["XCODE_VERSION_ACTUAL"] = "1430";
    env["FRAMEWORK_SEARCH_PATHS"] = "\"/a b\" /c";
    // Without SDKROOT, the query still carries "SDKROOT=" with an empty value.
    env.erase("SDKROOT");
    Result r = runTool({kKey});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(waitForFile(record));
    auto e = [&](const char* name) { return run::urlEncode(env[name]); };
    // The parameter order is fixed. Reserved characters are escaped: '/' becomes %2F, a space %20
    // and '"' %22, so "\"/a b\" /c" becomes %22%2Fa%20b%22%20%2Fc.
    EXPECT_EQ(
        readFile(record),
        "vexmor://xcode?BUILT_PRODUCTS_DIR=" + e("BUILT_PRODUCTS_DIR") +
            "&PRODUCT_NAME=App&WRAPPER_NAME=App.app&DWARF_DSYM_FOLDER_PATH=" +
            e("DWARF_DSYM_FOLDER_PATH") + "&DWARF_DSYM_FILE_NAME=App%20with%20space.app.dSYM" +
            "&PLATFORM_NAME=macosx&PROJECT_FILE_PATH=" + e("PROJECT_FILE_PATH") +
            "&INFOPLIST_PATH=App.app%2FContents%2FInfo.plist&CONFIGURATION=Release&SDKROOT=" +
            "&VEXMOR_FRAMEWORK_PATH=" + run::urlEncode(std::string(TESSARO_BINARY_DIR) + "/bin") +
            "&VEXMOR_API_KEY=" + kKey + "&VEXMOR_RUN_VERSION=143&XCODE_VERSION_ACTUAL=1430" +
            "&FRAMEWORK_SEARCH_PATHS=%22%2Fa%20b%22%20%2Fc");
    // The dSYMs are cached, but no Build.plist is written.
    fs::path builds = buildsFolder(env["VEXMOR_API_ORIGIN"]);
    // With no endpoint in the Info.plist, the folder is keyed by the API origin. The dSYM is still
    // copied there.
    std::vector<fs::path> folders(fs::directory_iterator(builds), fs::directory_iterator{});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(fs::exists(folders[0] / "App with space.app.dSYM/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(folders[0] / "Build.plist"));
}

TEST_F(RunTool, BuildServerUploadsEvenWithTheDesktopApp) {
    fs::path record = installRecorder("vexmor", "Vexmor", "203");
    // A parent named xcsbuildd makes the tool upload directly even though a desktop app is
    // registered: two requests, no cache folder.
    Result r = runTool({kKey}, "xcsbuildd");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(fs::exists(cache / "com.vexmor.mac"));
    // The 200 ms wait gives a stray launch time to write its record before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(RunTool, FallsBackToTheBrowserFromXcode) {
    // Only an https handler is registered. Run under a parent named Xcode, the tool finds no
    // desktop app, opens the confirm page in the browser and exits 1.
    fs::path browser = installRecorder("https", "Browser", "1");
    writeInfo({{"VexmorAPIEndpoint", "https://api.example.test"}});
    Result r = runTool({kKey}, "Xcode");
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string confirm =
        "https://api.example.test/api/v1/" + kKey + "/confirm/com.example.app";
    EXPECT_NE(r.err.find("\n\nVexmor: You must install Vexmor to continue. " + confirm +
                         "\n\nIf this machine is a build server please remove Vexmor.app if "
                         "present and use xcodebuild so that App.app.dSYM is uploaded.\n"),
              std::string::npos)
        << r.err;
    ASSERT_TRUE(waitForFile(browser));
    EXPECT_EQ(readFile(browser), confirm);
    EXPECT_EQ(server.requests().size(), 0u);
    // Nothing of the failed hand-over stays in the cache.
    fs::path builds = buildsFolder("https://api.example.test");
    // The builds folder must still exist, since is_empty throws on a missing path, but it must
    // hold nothing from the failed hand-over.
    EXPECT_TRUE(fs::is_empty(builds));
}

TEST_F(RunTool, KeyAndBundleIdentifierAreEscapedInPaths) {
    // 40 characters, so it passes the length check. Each reserved character is escaped in the
    // path, for example '?' becomes %3F and '+' becomes %2B, while the header carries the key
    // unchanged.
    const std::string key = "key/with?odd#chars%and&more=text sp+xxxx";
    const std::string escapedKey = "key%2Fwith%3Fodd%23chars%25and%26more%3Dtext%20sp%2Bxxxx";
    writeInfo({{"CFBundleIdentifier", "com.example/app x"}});
    Result r = runTool({key});
    ASSERT_EQ(r.status, 0) << r.err;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The bundle identifier is escaped the same way in the onboarding path: '/' becomes %2F and
    // the space %20.
    EXPECT_EQ(requests[0].target, "/spi/v1/platforms/mac/apps/com.example%2Fapp%20x/built");
    EXPECT_EQ(requests[0].header("X-Vexmor-API-Key"), key);
    EXPECT_EQ(requests[1].target, "/api/v1/" + escapedKey + "/dsyms");

    // The browser address of the fallback escapes them the same way.
    fs::path browser = installRecorder("https", "Browser", "1");
    writeInfo({{"CFBundleIdentifier", "com.example/app x"},
               {"VexmorAPIEndpoint", "https://api.example.test"}});
    r = runTool({key}, "Xcode");
    EXPECT_EQ(r.status, 1) << r.err;
    ASSERT_TRUE(waitForFile(browser));
    EXPECT_EQ(readFile(browser),
              "https://api.example.test/api/v1/" + escapedKey + "/confirm/com.example%2Fapp%20x");
}

// Started with its standard descriptors closed (as a daemon may start it), the
// tool puts /dev/null on them first, so that no socket or file it opens later
// becomes its standard error.
TEST_F(RunTool, ClosedStandardDescriptorsGetDevNull) {
    // The first answer is held for 2 seconds, which keeps the tool alive while its descriptors are
    // read from /proc.
    server.enqueue({.status = 201, .delay = std::chrono::seconds(2)});  // held open
    server.enqueue({.status = 200});
    pid_t pid = startDetachedTool({kKey});
    ASSERT_GT(pid, 0);
    // Once one request has arrived, the tool has got past its start, so its descriptors 0 to 2 are
    // already settled.
    ASSERT_TRUE(server.waitForRequests(1));
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        fs::path target =
            fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target, "/dev/null") << "descriptor " << fd << ": " << ec.message();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The child is the tool itself, so its exit status is the tool's. The second request is the
    // upload.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/api/v1/" + kKey + "/dsyms");
}

// Every message goes to the system log as well as to standard error: one
// entry each, of facility user at notice priority, under the tool's name.
TEST_F(RunTool, MessagesAlsoGoToTheSystemLog) {
    testsupport::PrivateSystemLog log;
    systemLog = &log;
    // Run without a key, the tool prints exactly two messages: the banner and the configuration
    // issue.
    Result r = runTool({});
    // The child exits with this code when it cannot enter the private log, so the test skips where
    // no private mount namespace is allowed.
    if (r.status == kNoPrivateSystemLog) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> texts;
    for (const auto& e : log.entries()) {
        EXPECT_EQ(e.priority, LOG_USER | LOG_NOTICE) << e.text;
        EXPECT_EQ(e.program, "run") << e.text;
        texts.push_back(e.text);
    }
    ASSERT_EQ(texts.size(), 2u);
    // The log entry has no trailing newline, though the banner on standard error ends with one.
    EXPECT_EQ(texts[0], "Vexmor.framework/run 1.3.11");
    EXPECT_EQ(texts[1].rfind("\n\nVexmor: Configuration Issue\n\nVexmor API key not set.", 0), 0u)
        << texts[1];
    // Whole, as on standard error.
    EXPECT_NE(r.err.find(texts[1]), std::string::npos) << r.err;
}

// A system logger that never reads (its queue full) holds the tool up for one
// bounded wait at most: it does its work and ends as it would, every message
// still on standard error. Blocking sends would hang it until it is killed.
TEST_F(RunTool, ASystemLogThatIsNeverReadHoldsNothingUp) {
    testsupport::PrivateSystemLog log;
    // Filling the logger's queue first means every send from the tool would block if it waited.
    log.fill();
    systemLog = &log;
    server.enqueue({.status = 201});
    server.enqueue({.status = 200});
    // Debug output adds many messages, so each one meets the full queue. The run must still finish
    // with exit 0 and two requests, and no entry of its own gets into the log.
    Result r = runTool({kKey, kSecret, "-debug", "YES"});
    if (r.status == kNoPrivateSystemLog) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Uploading dSYM at path"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("App.app.dSYM uploaded statusCode 200"), std::string::npos) << r.err;
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(log.entries().empty());
}

// A FIFO (or any other non-regular file) where the executable or the
// Info.plist should be is refused at once, never waited on.
TEST_F(RunTool, FifosAreRefusedNotWaitedOn) {
    fs::path executable = products / "App.app/Contents/MacOS/App";
    // The executable is replaced by a FIFO. Opening a FIFO for reading with no writer would block,
    // so the tool must refuse it.
    fs::remove(executable);
    ASSERT_EQ(mkfifo(executable.c_str(), 0644), 0);
    server.enqueue({.status = 201});
    server.enqueue({.status = 200});
    auto start = std::chrono::steady_clock::now();
    Result r = runTool({kKey});
    // An unreadable executable is reported, but the run goes on to upload and exits 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Unable to read the executable at path " + executable.string()),
              std::string::npos)
        << r.err;

    fs::path info = products / "App.app/Contents/Info.plist";
    fs::remove(info);
    // An Info.plist that is a FIFO reads as one without an identifier, so the run ends with exit
    // 1.
    ASSERT_EQ(mkfifo(info.c_str(), 0644), 0);
    r = runTool({kKey});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Required Info.plist Value Not Found"), std::string::npos) << r.err;
    // Both runs together must end within 20 seconds, so neither waited on a FIFO.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A damaged executable is read up to the damage: what could be read is
// checked and uploaded, and the damage is reported, never passed silently.
TEST_F(RunTool, DamagedExecutablesAreCheckedAsFarAsTheyRead) {
    // A thin x86_64 fixture whose UUID line is uuidLine, rewritten per case into damaged forms.
    const std::string thin =
        readFile(std::string(TESSARO_SOURCE_DIR) + "/tests/reporter/macho/data/thin-x86_64-10.9");
    const std::string uuidLine = "UUID:4c4c446755553144a1108f42c8c316c9 Slice:x86_64\n";
    // Load commands of the fixture: LC_UUID at 1144, LC_VERSION_MIN_MACOSX at
    // 1168, the first LC_LOAD_DYLIB at 1208; sizeofcmds at 20.
    std::string shortSizeofcmds = thin;
    shortSizeofcmds.replace(20, 4, std::string("\x1c\x05\0\0", 4));  // 1308 of 1312
    std::string badDylib = thin;
    // Eight bytes into the first dylib command, past its cmd and cmdsize fields, a value is
    // written that the case name calls out of range.
    badDylib.replace(1208 + 8, 4, std::string("\xff\0\0\0", 4));
    const struct {
        const char* name;
        std::string bytes;
        int status;
        bool damaged;
        std::string expected;
    } cases[] = {
        {"sizeofcmds a few bytes short", shortSizeofcmds, 0, false, uuidLine},
        {"cut inside its commands", thin.substr(0, 1200), 0, true, uuidLine},
        {"dylib name offset out of range", badDylib, 0, true, uuidLine},
        {"cut before its version", thin.substr(0, 1150), 1, true, "Unsupported OS X Version"},
    };
    // Each case writes its bytes over the executable. The server is shared, so `before` counts the
    // requests of earlier cases.
    fs::path executable = products / "App.app/Contents/MacOS/App";
    // A cut at 1200 falls between the version command at 1168 and the first dylib at 1208, so UUID
    // and version are read and the run exits 0 with the damage reported. A cut at 1150 falls 6
    // bytes into LC_UUID, so no version is found and the run ends with exit 1 before any request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(executable, c.bytes);
        server.enqueue({.status = 201});
        server.enqueue({.status = 200});
        size_t before = server.requests().size();
        Result r = runTool({kKey});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("The executable at path " + executable.string() + " is damaged") !=
                      std::string::npos,
                  c.damaged)
            << r.err;
        // On success, the last request is the upload, and its fields must carry the fixture's
        // UUID.
        if (c.status == 0) {
            ASSERT_EQ(server.requests().size(), before + 2);
            auto fields = textFields(server.requests().back());
            EXPECT_NE(std::find(fields.begin(), fields.end(),
                                std::make_pair(std::string("dsym[uuids][][uuid]"),
                                               std::string("4c4c446755553144a1108f42c8c316c9"))),
                      fields.end());
        } else {
            EXPECT_EQ(server.requests().size(), before);
        }
    }
}

// Build.plist always parses, whatever the environment holds: entries that a
// property list cannot carry are left out, with a debug line.
TEST_F(RunTool, BuildPlistParsesWhateverTheEnvironmentHolds) {
    fs::path record = installRecorder("vexmor", "Vexmor", "203");
    // Each variable holds something a property list cannot carry or that the tool excludes: an
    // escape character, broken UTF-8, a noncharacter, a control character in a name, a newline.
    // Each is left out of Build.plist with a debug line, while KEPT_UNICODE survives, including
    // <&>, which XML must escape.
    env["LESS_TERMCAP_md"] = "\x1b[1m";
    env["BROKEN_UTF8"] = "caf\xc3";
    env["NON_CHARACTER"] = "\xef\xbf\xbe";
    env["BELL\x07NAME"] = "x";
    env["MULTI_LINE"] = "one\ntwo";
    env["KEPT_UNICODE"] = "Gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\x94\x92 <&>";
    // The product's own values are filtered as well.
    writeInfo({{"CFBundleDisplayName", "Example\x1b[1m App"}, {"CFBundleName", "Bell\x07"}});
    Result r = runTool({kKey, "-debug", "YES"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(waitForFile(record));
    fs::path builds = buildsFolder(env["VEXMOR_API_ORIGIN"]);
    std::vector<fs::path> folders(fs::directory_iterator(builds), fs::directory_iterator{});
    ASSERT_EQ(folders.size(), 1u);
    fs::path buildPlist = folders[0] / "Build.plist";

    // It holds the API key and the build's environment: the owner's only.
    struct stat info {};
    ASSERT_EQ(stat(buildPlist.c_str(), &info), 0);
    // Only the owner may read or write Build.plist.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // echo $? prints xmllint's exit status, and "0" means the file is well-formed XML.
    EXPECT_EQ(shell("xmllint --noout '" + buildPlist.string() + "' 2>&1; echo $?"), "0\n");
    EXPECT_EQ(shell("python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\"));"
                    "print(d[\"CFBundleIdentifier\"], \"CFBundleDisplayName\" in d)' '" +
                    buildPlist.string() + "' 2>&1"),
              "com.example.app False\n");
    // PRODUCT_NAME is included as a control, showing that ordinary entries stay while the listed
    // troublesome ones are gone.
    EXPECT_EQ(shell("python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\"));"
                    "e=d[\"Runner_Environment_Dictionary\"]; print(sorted(k for k in e if k in "
                    "(\"LESS_TERMCAP_md\",\"BROKEN_UTF8\",\"NON_CHARACTER\",\"MULTI_LINE\","
                    "\"KEPT_UNICODE\",\"PRODUCT_NAME\"))); print(e[\"KEPT_UNICODE\"])' '" +
                    buildPlist.string() + "' 2>&1"),
              "['KEPT_UNICODE', 'PRODUCT_NAME']\nGr\xc3\xbc\xc3\x9f \xe2\x9c\x93 "
              "\xf0\x9f\x94\x92 <&>\n");
    // The debug line prints the BEL in the variable's name as '?'.
    for (const char* name :
         {"LESS_TERMCAP_md", "BROKEN_UTF8", "NON_CHARACTER", "BELL?NAME", "MULTI_LINE"})
        EXPECT_NE(r.err.find(std::string("Left ") + name + " out of Build.plist"),
                  std::string::npos)
            << name << "\n"
            << r.err;
}

// readelf -d lists the dynamic section. The check for a NEEDED entry makes sure the binary is
// dynamically linked, so the absence checks that follow are not vacuous.
TEST(RunBinary, LinksNoApplicationLibraries) {
    std::string dynamic = shell("readelf -d " + std::string(TESSARO_BINARY_DIR) + "/bin/run");
    ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
    for (const char* library : {"libQt", "libfuse", "libsecret", "libsqlite"})
        EXPECT_EQ(dynamic.find(library), std::string::npos) << library << "\n" << dynamic;
}
