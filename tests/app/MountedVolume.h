/*
 * Builds the whole stack in the constructor and takes it down in reverse in the destructor, so the
 * volume lives exactly as long as the object. Setup failures are checked with EXPECT rather than
 * ASSERT, so construction still finishes.
 */
#pragma once
// An encrypted folder decrypted at a mount path while a test runs, served by
// the volume delegate `Loopback` over its own handle, unlocked as `user`.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <memory>
#include <string>

#include "FileSystem/QVFileSystem.h"
#include "mounting/QVFuseLoopbackFS.h"
#include "platform/core/Dispatch.h"
#include "platform/fuse/UserFileSystem.h"

namespace testsupport {

// The template argument must convert to `std::shared_ptr<QVFuseLoopbackFS>`, because the object it
// builds is stored in `loopback`.
template <class Loopback = QVFuseLoopbackFS>
struct MountedVolume {
    std::string mnt;
    std::shared_ptr<QVFileSystem> fs = std::make_shared<QVFileSystem>();
    std::shared_ptr<QVFuseLoopbackFS> loopback;
    std::unique_ptr<platform::UserFileSystem> volume;

    MountedVolume(const std::string& folder, std::string mountPath, const std::string& user,
                  const std::string& password, const std::string& volumeName)
        : mnt(std::move(mountPath)) {
        std::filesystem::create_directories(mnt);
        EXPECT_TRUE(fs->mountEncryptedFolder(folder, user, password));
        loopback = std::make_shared<Loopback>(fs, nullptr);
        loopback->setMountPath(mnt);
        volume = std::make_unique<platform::UserFileSystem>(loopback);
        platform::Error err;
        EXPECT_TRUE(volume->mountAtPath(mnt, {"volname=" + volumeName}, &err)) << err.description;
    }
    ~MountedVolume() {
        // If the volume's own unmount fails, a lazy detach still frees the mount path before the
        // wait.
        if (volume->isMounted() && !volume->unmount()) umount2(mnt.c_str(), MNT_DETACH);
        volume->waitUntilUnmounted();
        // The volume is released before the delegate hears of the unmount; queued main-queue work
        // then runs before the object is gone.
        volume.reset();
        loopback->volumeDidUnmount();
        platform::pumpMainQueue();
    }
};

}  // namespace testsupport
