/*
 * Tests CTraceLog in three ways. The pure line formatter FormatLine is checked on chosen stamps
 * and on lines that hit the length cap. The TRACE_* macros are run through the global log into a
 * temporary file with a fixed stamp source, then echoed to stdout with the real clock. The last
 * test checks that echoing to a full pipe neither blocks nor ends the process with SIGPIPE.
 */
#include "Crypto/TraceLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

// Builds a stamp with struct tm's offsets (year minus 1900, zero-based month), plus micros and
// pid. Every other field is zero.
CTraceLog::Stamp stampOf(int year, int month, int day, int h, int m, int s, long micros, long pid) {
    CTraceLog::Stamp st{};
    st.local.tm_year = year - 1900;
    st.local.tm_mon = month - 1;
    st.local.tm_mday = day;
    st.local.tm_hour = h;
    st.local.tm_min = m;
    st.local.tm_sec = s;
    st.micros = micros;
    st.pid = pid;
    return st;
}

// The buffer holds kMaxLine characters plus the terminator. The returned length must match strlen.
std::string format(const CTraceLog::Stamp& st, const char* text, const char* file, int line) {
    char out[CTraceLog::kMaxLine + 1];
    size_t n = CTraceLog::FormatLine(out, st, "MOX", text, file, line);
    EXPECT_EQ(n, strlen(out));
    return out;
}

// The cases show that micros print as truncated milliseconds (7999 gives 007, 999999 gives 999,
// 500 gives 000). The pid is right-aligned in four columns, and wider pids print in full. Only the
// part after the last slash of the file is shown; "dir/" leaves "/". Negative line numbers print
// as given.
TEST(TraceLog, FormatsLines) {
    struct Case {
        CTraceLog::Stamp stamp;
        const char* text;
        const char* file;
        int line;
        const char* expected;
    } cases[] = {
        {stampOf(2026, 1, 5, 9, 4, 3, 7999, 42), "Entry        DeriveKeyFromPassword",
         "/work/src/folder/KeyDerivation.cpp", 88,
         "05.01.2026 09:04:03.007 MOX [  42] Entry        DeriveKeyFromPassword "
         "(KeyDerivation.cpp : 88)\n"},
        {stampOf(1999, 12, 31, 23, 59, 59, 999999, 7), "Msg          F: x", "Prng.cpp", 1,
         "31.12.1999 23:59:59.999 MOX [   7] Msg          F: x (Prng.cpp : 1)\n"},
        {stampOf(2026, 7, 14, 0, 0, 0, 0, 1234567), "Cnstr        CFoo", "a/b.cpp", -3,
         "14.07.2026 00:00:00.000 MOX [1234567] Cnstr        CFoo (b.cpp : -3)\n"},
        {stampOf(2026, 2, 1, 12, 30, 0, 500, 9999), "Exit         F", "dir/", 5,
         "01.02.2026 12:30:00.000 MOX [9999] Exit         F (/ : 5)\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(format(c.stamp, c.text, c.file, c.line), c.expected);
}

// At 600 characters of text the line stops at exactly kMaxLine. It ends inside the text, losing
// both the file and line suffix and the newline.
TEST(TraceLog, CutsLongLinesAt499WithoutNewline) {
    std::string text(600, 'a');
    std::string line = format(stampOf(2026, 1, 1, 0, 0, 0, 0, 1), text.c_str(), "x.cpp", 1);
    ASSERT_EQ(line.size(), CTraceLog::kMaxLine);
    EXPECT_EQ(line.substr(0, 35), "01.01.2026 00:00:00.000 MOX [   1] ");
    EXPECT_EQ(line.back(), 'a');
    // Exactly at the limit still has its newline.
    size_t room = CTraceLog::kMaxLine - strlen("01.01.2026 00:00:00.000 MOX [   1]  (x.cpp : 1)\n");
    line = format(stampOf(2026, 1, 1, 0, 0, 0, 0, 1), std::string(room, 'b').c_str(), "x.cpp", 1);
    EXPECT_EQ(line.size(), CTraceLog::kMaxLine);
    EXPECT_EQ(line.back(), '\n');
}

CTraceLog::Stamp fixedStamp() {
    return stampOf(2026, 3, 9, 8, 7, 6, 5000, 321);
}

// Every tag form the core writes, through the global log into a file.
TEST(TraceLog, TagHelpersWriteThroughGlobalLog) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    CTraceLog::SetFile(f);
    CTraceLog::SetEcho(false);
    CTraceLog::SetStampSource(fixedStamp);

    // Each macro below sits one line after the one before it. The expected suffixes are therefore
    // built from this line number with ++line, in call order.
    int line = __LINE__;
    TRACE_CNSTR("CMoxEncryptedFolder");
    TRACE_DESTR("CMoxEncryptedFolder");
    TRACE_ENTRY("Connect");
    TRACE_ENTRY_D("Connect", "/tmp/a.zel");
    TRACE_EXIT("Connect");
    TRACE_EXIT_D("Connect", "ok");
    TRACE_EXIT_ERR(5, "Connect", "no db");
    TRACE_EXIT_ERR(1326, "Connect", nullptr);
    TRACE_EXIT_STATUS(0x8028000Eu, "MakeKey");
    TRACE_MSG("Connect", "opened %s with %d rows", "db", 3);
    TRACE_MSG("Connect", "plain");
    TRACE_MSG_NUM(42, "Connect", "rows");
    TRACE_CALL("Connect", "sqlite3_open_v2");

    const char* texts[] = {
        "Cnstr        CMoxEncryptedFolder",
        "Destr        CMoxEncryptedFolder",
        "Entry        Connect",
        "Entry        Connect [/tmp/a.zel]",
        "Exit         Connect",
        "Exit         Connect [ok]",
        "Exit:05      Connect [no db]",
        "Exit:1326      Connect",
        "Exit:8028000E MakeKey",
        "Msg          Connect: opened db with 3 rows",
        "Msg          Connect: plain",
        "Msg        42 Connect: rows",
        "Call         Connect: sqlite3_open_v2",
    };
    std::string expected;
    for (const char* t : texts)
        expected += std::string("09.03.2026 08:07:06.005 MOX [ 321] ") + t +
                    " (TraceLogTest.cpp : " + std::to_string(++line) + ")\n";

    fflush(f);
    rewind(f);
    std::string got;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) got.append(buf, n);
    CTraceLog::SetFile(nullptr);  // the log owns and closes it
    CTraceLog::SetStampSource(nullptr);

    // The real clock is back in use. Only the second WriteLine, made after echo is turned on, may
    // reach stdout.
    testing::internal::CaptureStdout();
    CTraceLog::WriteLine("Msg          quiet: x", "q.cpp", 1);
    CTraceLog::SetEcho(true);
    CTraceLog::WriteLine("Msg          loud: x", "q.cpp", 2);
    std::string echoed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(got, expected);
    // Echo on: the real clock and pid, one line on standard output.
    std::regex real(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} MOX \[ *(\d+)\] )"
                    R"(Msg          loud: x \(q\.cpp : 2\)\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(echoed, m, real)) << echoed;
    EXPECT_EQ(std::stol(m[1]), static_cast<long>(getpid()));
}

// Standard output on a pipe that nobody reads, then one whose reader has
// gone: the echo neither waits on it for long nor raises SIGPIPE (whose
// default action here would end the test program).
TEST(TraceLog, EchoNeverWaitsOnAReaderNorDiesOfOne) {
    // The pipe is shrunk to 4096 bytes and not read during the 2000 writes, so the echo must drop
    // lines rather than wait.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    // Flushes stdout first so that output buffered earlier goes to the real stdout, not into the
    // pipe.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    CTraceLog::SetEcho(true);
    for (int i = 0; i < 2000; ++i) TRACE_MSG("Unlock", "line %d", i);
    // Non-blocking, so the drain loop stops when the pipe is empty instead of waiting for more.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(p[0]);
    // The read end is closed now, so these writes fail with a broken pipe. The test passes only if
    // the echo survives them.
    for (int i = 0; i < 3; ++i) TRACE_MSG("Unlock", "after %d", i);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    // What got through before the pipe filled is whole lines, in order.
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1, ++lines)
        ASSERT_NE(got.substr(at, nl - at)
                      .find("Msg          Unlock: line " + std::to_string(lines) +
                            " (TraceLogTest.cpp : "),
                  std::string::npos);
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, 2000u);
    EXPECT_EQ(got.back(), '\n');
}

}  // namespace
