/*
 * Wraps one log file path in a single descriptor that is open either for appending or for reading,
 * and keeps the file's byte count in size_ as it writes. open builds the object and runs prepare,
 * which clears a directory standing at the path, opens for appending (creating the file if
 * missing) and seeds size_ from fstat; a failed prepare yields nullptr. appendData and resetFile
 * act only through the open descriptor, with appendData needing the write mode. readFromFile
 * closes the write handle, reads the whole file through a read handle and then reopens for
 * appending, so callers can keep writing afterwards. fd_ together with writing_ is the state that
 * both open calls and appendData check.
 */
#include "reporter/analytics/VXMEventLogFile.h"
#include "platform/core/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "reporter/VXMPrivateFiles.h"
#include "reporter/VXMSafe.h"

namespace fs = std::filesystem;

// The constructor alone opens nothing, so only a prepared object leaves here and callers never
// hold a file that failed to open or stat.
std::unique_ptr<VXMEventLogFile> VXMEventLogFile::open(const std::string& path) {
    std::unique_ptr<VXMEventLogFile> file(new VXMEventLogFile(path));
    if (!file->prepare()) return nullptr;
    return file;
}

std::unique_ptr<VXMEventLogFile> VXMEventLogFile::open(const std::string& name,
                                                       const std::string& directory) {
    // The directory and name are joined with std::filesystem, so a directory given with or without
    // a trailing slash yields the same path.
    return open((fs::path(directory) / name).string());
}

// Builds the event-file type through the same prepare step, so a failed open returns nullptr here
// as well.
std::unique_ptr<VXMEventLogEventFile> VXMEventLogEventFile::open(const std::string& path) {
    std::unique_ptr<VXMEventLogEventFile> file(new VXMEventLogEventFile(path));
    if (!file->prepare()) return nullptr;
    return file;
}

bool VXMEventLogFile::prepare() {
    std::error_code ec;
    // symlink_status does not follow links, so only a real directory at the path is removed; a
    // failed removal is only logged, and the open below then fails and reports.
    if (fs::is_directory(fs::symlink_status(path_, ec))) {
        fs::remove_all(path_, ec);
        if (ec)
            VXMDebugLog(
                "[Vexmor] VXMEventLogFile: Unable to delete blocking directory %s [error: %s]",
                path_.c_str(), ec.message().c_str());
    }
    // Opening with O_CREAT creates a missing file and continues an existing one.
    platform::Error error;
    if (!openFileHandleForWriting(&error)) {
        VXMDebugLog(
            "[Vexmor] VXMEventLogFile: Unable to get open file for writing at path %s [error: %s]",
            path_.c_str(), error.description.c_str());
        return false;
    }
    // size_ starts at the file's current length, so a continued file counts its earlier bytes: a
    // 300-byte file reopened starts at 300.
    struct stat info {};
    if (fstat(fd_.get(), &info) != 0) {
        VXMDebugLog(
            "[Vexmor] VXMEventLogFile: Unable to get attributes for item at path %s [error: %s]",
            path_.c_str(), strerror(errno));
        return false;
    }
    size_ = static_cast<uint64_t>(info.st_size);
    return true;
}

bool VXMEventLogFile::openFileHandleForWriting(platform::Error* error) {
    // One descriptor at a time: opening while any handle is open fails with EBUSY instead of
    // leaking the old descriptor, so callers close first, as readFromFile does.
    if (fd_.ok()) {
        platform::setError(error, platform::Error::posix(EBUSY));
        return false;
    }
    // O_APPEND puts every write at the end of the file, and O_CLOEXEC keeps the descriptor out of
    // child processes.
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, VXMPrivateFileMode);
    if (fd < 0) {
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    fd_.reset(fd);
    writing_ = true;
    return true;
}

bool VXMEventLogFile::openFileHandleForReading(platform::Error* error) {
    if (fd_.ok()) {
        platform::setError(error, platform::Error::posix(EBUSY));
        return false;
    }
    int fd = platform::openRegularFile(path_);
    if (fd < 0) {
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    fd_.reset(fd);
    writing_ = false;
    return true;
}

void VXMEventLogFile::closeFileHandle() {
    fd_.reset();
    writing_ = false;
}

bool VXMEventLogFile::appendData(std::string_view data, platform::Error* error) {
    // Appending needs the write handle; after a read, a close or a failed reopen the call fails
    // with EBADF.
    if (!fd_.ok() || !writing_) {
        platform::setError(error, platform::Error::posix(EBADF));
        return false;
    }
    ssize_t written;
    // Only EINTR is retried, and each call makes a single write, so a short write is reported
    // below rather than continued.
    do {
        written = ::write(fd_.get(), data.data(), data.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    // size_ grows by the bytes actually written, even on a short write, so it keeps matching the
    // file's length.
    size_ += static_cast<uint64_t>(written);
    if (static_cast<size_t>(written) != data.size()) {
        // A torn line: the disk is full or the file limit reached.
        platform::setError(error, platform::Error::posix(ENOSPC));
        return false;
    }
    return true;
}

bool VXMEventLogFile::resetFile(platform::Error* error) {
    if (!fd_.ok()) {
        platform::setError(error, platform::Error::posix(EBADF));
        return false;
    }
    // Truncating to zero with an O_APPEND handle makes the next append start at offset 0.
    if (ftruncate(fd_.get(), 0) != 0) {
        platform::setError(error, platform::Error::fromErrno());
        return false;
    }
    size_ = 0;
    return true;
}

std::optional<std::string> VXMEventLogFile::readFromFile(platform::Error* error) {
    // The write handle is closed first because openFileHandleForReading refuses while any
    // descriptor is open.
    closeFileHandle();
    std::optional<std::string> contents;
    platform::Error readError;
    if (openFileHandleForReading(&readError)) {
        std::string data;
        char buffer[65536];
        // Reads in 64 KiB chunks; only reaching end of file (n == 0) sets contents, so a read
        // error leaves nullopt and drops what was gathered.
        for (;;) {
            ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                readError = platform::Error::fromErrno();
                break;
            }
            if (n == 0) {
                contents = std::move(data);
                break;
            }
            data.append(buffer, static_cast<size_t>(n));
        }
        closeFileHandle();
    }
    // The file is reopened for appending whether or not the read worked, so later appendData calls
    // find a write handle.
    platform::Error reopenError;
    if (!openFileHandleForWriting(&reopenError) && !contents)
        VXMDebugLog(
            "[Vexmor] VXMEventLogFile: Unable to reopen file for writing at path %s [error: %s]",
            path_.c_str(), reopenError.description.c_str());
    // The error is set only when there are no contents; readError then holds the open or read
    // failure.
    if (!contents) platform::setError(error, readError);
    return contents;
}
