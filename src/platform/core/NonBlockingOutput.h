#pragma once
// Output whose reader may stall or be gone: standard error or output on a
// pipe nobody reads (a launcher that captured it, `prog | less` left unread),
// a stuck log collector, the system logger's socket. Nothing here waits on
// such a reader for longer than its bound, and a reader that has gone raises
// no SIGPIPE.

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

// One descriptor written without blocking. A pipe, FIFO or terminal (whose
// output Ctrl-S may have stopped) is written through an open file description
// of our own, opened non-blocking through /proc/self/fd (the flags of the
// descriptor itself are shared with every process that holds it, so they are
// left alone); a socket with MSG_DONTWAIT. A terminal that holds back
// background writers (tostop) does not stop the process with SIGTTOU. Files
// and other devices are written as they are. Async-signal-safe: system calls
// only, no allocation, no lock.
class NonBlockingOutput {
  public:
    explicit NonBlockingOutput(int fd) : target_(fd) {}
    ~NonBlockingOutput() { release(); }
    NonBlockingOutput(const NonBlockingOutput&) = delete;
    NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

    // One write of as much of the pieces (at most 16 of them) as there is
    // room for now: the bytes written, or -1 with errno (EAGAIN: no room;
    // EPIPE: the reader is gone or the descriptor is closed).
    ssize_t writeSome(const struct iovec* pieces, int count);
    // Waits up to `timeout` for room; false when there is none by then.
    bool waitForRoom(std::chrono::milliseconds timeout);
    // Lets go of our own description when the descriptor no longer refers to
    // the file it was opened for (standard error redirected since), so the
    // next write goes where the descriptor now leads.
    void follow();
    // Whether each write is a datagram of its own (a datagram socket).
    bool datagrams();

  private:
    enum class Kind { Unopened, Gone, Plain, Socket, OwnNonBlocking, PolledPipe };
    void open();
    void release();
    bool pipeHasRoom() const;
    ssize_t writeHoldingSignals(const struct iovec* pieces, int count) const;

    int target_;
    int fd_ = -1;
    bool own_ = false;
    Kind kind_ = Kind::Unopened;
    bool datagrams_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Lines to a NonBlockingOutput. A line waits for room at most `stallBound`;
// once a wait has run out, lines are dropped without waiting until the reader
// takes one again. Dropped lines are counted, and the next line that gets
// through is preceded by one saying how many were lost. Ordering is kept and,
// while the reader keeps up, nothing is lost. Thread-safe.
class LineOutput {
  public:
    static constexpr std::chrono::milliseconds kStallBound{500};

    explicit LineOutput(int fd, std::chrono::milliseconds stallBound = kStallBound)
        : out_(fd), stallBound_(stallBound) {}
    virtual ~LineOutput() = default;

    // Writes one line, made of the pieces (at most 16 that are not empty; the
    // caller ends it with its newline); false when it was lost, errno saying
    // why.
    bool writeLine(const struct iovec* pieces, int count);
    // Lines lost since the last one that got through.
    std::uint64_t lost() const;

  protected:
    // The line announcing `lost` dropped lines, into `out`; its length.
    virtual std::size_t formatNotice(char* out, std::size_t size, std::uint64_t lost);

  private:
    bool put(const struct iovec* pieces, int count);

    mutable std::mutex m_;
    NonBlockingOutput out_;
    std::chrono::milliseconds stallBound_;
    std::uint64_t lost_ = 0;
    bool stalled_ = false;  // a wait ran out: no waiting until a line gets through
    bool cut_ = false;      // the last line stopped part-way
};

// The process's standard error and standard output as lines (the console,
// the terminal sink and the trace log write through these).
LineOutput& standardError();
LineOutput& standardOutput();

}  // namespace platform
