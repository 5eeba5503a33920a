/*
 * Tests the console output helpers: consoleLog gives one line per call with a single trailing
 * newline, writeFully finishes a vector of pieces across short writes and EAGAIN without
 * allocating, and LineOutput writes whole lines to a descriptor. The replaced global operator new
 * counts allocations only while the calling thread has set its thread-local flag, so other threads
 * and gtest itself leave the count alone. The LineOutput tests use a one-page pipe that is read
 * only when a test calls take, so a stalled, keeping-up, closed or redirected reader can each be
 * staged.
 */
#include "platform/core/Console.h"
#include "platform/core/NonBlockingOutput.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "support/CaptureStderr.h"
#include "support/TempDir.h"

namespace {

// Counts the calls of operator new on threads that ask for it.
thread_local bool countAllocations = false;
thread_local int allocations = 0;

}  // namespace

// Every allocation in the program passes through here. A zero size is raised to 1 so that malloc's
// permitted null result for zero bytes is not reported as bad_alloc.
void* operator new(std::size_t size) {
    if (countAllocations) ++allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Both the plain and the sized delete must use std::free to match the malloc above.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using testsupport::captureStderr;

}  // namespace

TEST(Console, OneLinePerCallNewlineAddedOnce) {
    std::string big(5000, 'x');
    auto out = captureStderr([&] {
        platform::consoleLog("value %d of %s", 42, "answer");
        platform::consoleLog("ends in newline\n");
        platform::consoleLog("%s", big.c_str());
        platform::consoleLogText("");
    });
    // The 5000-byte line must come out whole. Text already ending in a newline gets no second one,
    // and empty text still yields a line of its own, hence the closing "\n\n".
    EXPECT_EQ(out, "value 42 of answer\nends in newline\n" + big + "\n\n");
}

TEST(Console, WriteFullyFinishesShortAndWouldBlockWrites) {
    // A small non-blocking pipe read slowly: writes come back short or with EAGAIN.
    int p[2];
    // pipe2 makes both ends non-blocking, so writes into the full 4096-byte pipe return short
    // counts or EAGAIN.
    ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    // Each large piece exceeds the pipe, and 37 bytes makes the split points land mid-piece.
    std::string a(100000, 'a'), b(37, 'b'), c(70000, 'c');
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (;;) {
            ssize_t n = ::read(p[0], buf, sizeof buf);
            if (n == 0) break;
            // The read end is non-blocking too, so an empty pipe gives -1 and the reader polls
            // again.
            if (n < 0) {
                usleep(100);
                continue;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    });
    // The zero-length piece in the middle must be passed over without ending the write.
    struct iovec parts[4] = {
        {a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}};
    EXPECT_TRUE(platform::writeFully(p[1], parts, 4));
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    EXPECT_EQ(got.size(), a.size() + b.size() + c.size());
    EXPECT_TRUE(got == a + b + c);
}

TEST(Console, WriteFullyOfATerminalLineAllocatesNothing) {
    // The terminal sink writes every line as 13 pieces.
    std::string text(4000, 't');
    struct iovec parts[13];
    for (auto& piece : parts) piece = {const_cast<char*>("x"), 1};
    // Twelve one-byte pieces plus 4000 bytes at index 10 gives the 4012 bytes checked below.
    parts[10] = {text.data(), text.size()};
    testsupport::TempDir dir;
    int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Being thread-local, the flag counts only what writeFully allocates on this thread.
    countAllocations = true;
    bool written = platform::writeFully(fd, parts, 13);
    countAllocations = false;
    ::close(fd);
    EXPECT_TRUE(written);
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(testsupport::readFile(dir / "out").size(), 12 + text.size());
}

namespace {

// A pipe of one page; its read end non-blocking, read only when asked.
struct OnePagePipe {
    int read = -1, write = -1;
    OnePagePipe() {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        read = p[0], write = p[1];
        ::fcntl(write, F_SETPIPE_SZ, 4096);
        ::fcntl(read, F_SETFL, O_NONBLOCK);
    }
    ~OnePagePipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Reading stops when the non-blocking read end returns -1 (EAGAIN) once empty, so take drains
    // what is buffered without waiting.
    std::string take() const {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
};

bool writeLine(platform::LineOutput& out, const std::string& line) {
    struct iovec piece = {const_cast<char*>(line.data()), line.size()};
    return out.writeLine(&piece, 1);
}

// "line 0042" padded to 100 bytes with its newline.
std::string numbered(int i) {
    char head[16];
    std::snprintf(head, sizeof head, "line %04d", i);
    std::string line(head);
    line.resize(99, '.');
    return line + "\n";
}

}  // namespace

TEST(LineOutput, AReaderThatStopsCostsOneBoundedWaitThenLinesAreCountedAndAnnounced) {
    OnePagePipe pipe;
    ASSERT_GE(pipe.write, 0);
    // This is the number of 100-byte lines the kernel's actual buffer holds: 40 per 4096-byte
    // page. A 4096-byte buffer gives fit = 40.
    const int fit = 4096 / 100 * (::fcntl(pipe.write, F_GETPIPE_SZ) / 4096);
    platform::LineOutput out(pipe.write, std::chrono::milliseconds(50));
    int delivered = 0;
    // After fit lines the pipe is full. The next line waits the 50 ms bound once, and every later
    // line fails at once and is counted.
    for (int i = 0; i < 2000; ++i) delivered += writeLine(out, numbered(i));
    // The notice waits for room for itself and the next line.
    EXPECT_EQ(delivered, fit);
    // With fit = 40, this is 1960 lost lines.
    EXPECT_EQ(out.lost(), 2000u - static_cast<unsigned>(fit));
    // Written through a description of its own: the pipe's shared one stays blocking.
    EXPECT_EQ(::fcntl(pipe.write, F_GETFL) & O_NONBLOCK, 0);

    std::string expected;
    for (int i = 0; i < fit; ++i) expected += numbered(i);
    EXPECT_TRUE(pipe.take() == expected);
    // Once the pipe is drained, the next line is preceded by a notice with the lost count, and the
    // count goes back to zero.
    EXPECT_TRUE(writeLine(out, "after\n"));
    EXPECT_EQ(pipe.take(),
              std::to_string(2000 - fit) + " log lines lost: the reader did not keep up\nafter\n");
    EXPECT_EQ(out.lost(), 0u);
}

TEST(LineOutput, NothingIsLostWhileTheReaderKeepsUp) {
    OnePagePipe pipe;
    ::fcntl(pipe.read, F_SETFL, 0);
    std::string got;
    std::thread reader([&] {
        char buf[1000];
        for (ssize_t n; (n = ::read(pipe.read, buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
    });
    std::string expected;
    int failed = 0;
    {
        // A bound no scheduler delay reaches: the reader is never given up on.
        platform::LineOutput out(pipe.write, std::chrono::seconds(60));
        for (int i = 0; i < 40000; ++i) {
            std::string line = std::to_string(i) + "\n";
            expected += line;
            failed += !writeLine(out, line);
        }
    }  // its own description of the pipe closes with it
    ::close(pipe.write);
    // With LineOutput's own description already closed, closing this last write end gives the
    // reader end-of-file. Setting -1 keeps the destructor from closing it again.
    pipe.write = -1;
    reader.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(got == expected);
}

TEST(LineOutput, AReaderThatHasGoneRaisesNoSignalAndTheLinesCount) {
    // SIGPIPE keeps its default action here: raised, it would end the test program.
    OnePagePipe pipe;
    platform::LineOutput out(pipe.write);
    EXPECT_TRUE(writeLine(out, "first\n"));
    ::close(pipe.read);
    pipe.read = -1;
    EXPECT_FALSE(writeLine(out, "second\n"));
    // EPIPE with no SIGPIPE pending shows the write reports the closed reader without raising the
    // signal.
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(writeLine(out, "third\n"));
    EXPECT_EQ(out.lost(), 2u);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(LineOutput, FollowsTheDescriptorWhenItIsRedirected) {
    OnePagePipe pipe;
    // The duplicate can be redirected by dup2 while pipe.write keeps the pipe open.
    int fd = ::dup(pipe.write);
    platform::LineOutput out(fd);
    EXPECT_TRUE(writeLine(out, "to the pipe\n"));
    testsupport::TempDir dir;
    int file = ::open((dir / "file").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd);
    ::close(file);
    // The line reaches the file, so LineOutput does not keep writing to the pipe that fd named
    // when it was built.
    EXPECT_TRUE(writeLine(out, "to the file\n"));
    ::close(fd);
    EXPECT_EQ(pipe.take(), "to the pipe\n");
    EXPECT_EQ(testsupport::readFile(dir / "file"), "to the file\n");
}
