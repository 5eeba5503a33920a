#pragma once
// What a volume must do as a local disk does, over any delegate: each case
// runs on a plain directory (the reference: the disk's own answer), on a
// mounted loopback volume (an encrypted folder) and on a mounted plain
// pass-through delegate.
//
// To add cases, in a file of their own:
//
//   template <class Backend>
//   class WritePath : public conformance::VolumeConformance<Backend> {};
//   TYPED_TEST_SUITE(WritePath, conformance::Backends, conformance::BackendNames);
//   TYPED_TEST(WritePath, SomethingHolds) {
//       const std::string file = this->at("f");  // a path inside the volume
//       ...
//   }
//
// A case works only through paths under at(), and behind() for what
// another program does in the served directory; this->isReference() tells
// the plain directory from the volumes where a case must say which one
// answered.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mounting/LoopbackFixture.h"
#include "mounting/PassThroughDelegate.h"
#include "platform/core/Dispatch.h"
#include "platform/fuse/UserFileSystem.h"
#include "support/FuseCheck.h"
#include "support/TempDir.h"

namespace conformance {

// Volumes serve every user where the test runs as root, who alone can act
// as another: as a volume a root service mounts for all.
inline std::vector<std::string> mountOptions(std::vector<std::string> options = {}) {
    if (geteuid() == 0) options.push_back("allow_other");
    return options;
}

// The reference: a plain directory on the disk the volumes' folders are on.
struct PlainDirectory {
    static constexpr const char* kName = "PlainDirectory";
    static constexpr bool kMounted = false;
    testsupport::TempDir dir{"conformance-plain"};
    std::string root() const { return dir.path().string(); }
    std::string served(const std::string& rel) const { return root() + "/" + rel; }
};

// An encrypted folder served by the loopback delegate.
struct LoopbackVolume {
    static constexpr const char* kName = "Loopback";
    static constexpr bool kMounted = true;
    loopbacktest::MountedFolder folder{mountOptions()};
    std::string root() const { return folder.mnt; }
    std::string served(const std::string& rel) const { return folder.real(rel); }
};

// A plain directory served by the pass-through delegate.
struct PassThroughVolume {
    static constexpr const char* kName = "PassThrough";
    static constexpr bool kMounted = true;
    testsupport::TempDir dir{"conformance-passthrough"};
    std::string raw = (dir / "raw").string();
    std::string mnt = (dir / "mnt").string();
    std::unique_ptr<platform::UserFileSystem> volume;

    PassThroughVolume() {
        std::filesystem::create_directories(raw);
        volume =
            std::make_unique<platform::UserFileSystem>(std::make_shared<PassThroughDelegate>(raw));
        platform::Error err;
        EXPECT_TRUE(volume->mountAtPath(mnt, mountOptions({"volname=PassThrough"}), &err))
            << err.description;
    }
    ~PassThroughVolume() {
        if (volume->isMounted() && !volume->unmount()) umount2(mnt.c_str(), MNT_DETACH);
        volume->waitUntilUnmounted();
        platform::pumpMainQueue();
    }
    std::string root() const { return mnt; }
    std::string served(const std::string& rel) const { return raw + "/" + rel; }
};

using Backends = ::testing::Types<PlainDirectory, LoopbackVolume, PassThroughVolume>;

struct BackendNames {
    template <class Backend>
    static std::string GetName(int) {
        return Backend::kName;
    }
};

template <class Backend>
class VolumeConformance : public ::testing::Test {
  protected:
    void SetUp() override {
        if (Backend::kMounted) REQUIRE_FUSE();
        backend_ = std::make_unique<Backend>();
        ASSERT_FALSE(::testing::Test::HasFailure()) << "the volume did not mount";
    }
    void TearDown() override { backend_.reset(); }

    // `rel` inside the volume (or the reference directory).
    std::string at(const std::string& rel) const { return backend_->root() + "/" + rel; }
    // `rel` in the directory the volume serves, behind its back (a volume's
    // folder holds contents encrypted: what is written there reads as
    // noise through the volume).
    std::string behind(const std::string& rel) const { return backend_->served(rel); }
    static bool isReference() { return !Backend::kMounted; }

    std::unique_ptr<Backend> backend_;
};

}  // namespace conformance
