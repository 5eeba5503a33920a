/*
 * Drives the encrypted-folder reader through its file calls and checks what reaches the disk. The
 * first tests cover writes that read back but are not stored in clear, positions past 4 GiB,
 * listings that hide the folder's own files, refused paths and names, and handles that stop
 * working once the volume closes. The crash tests fork a child that runs a shrink of a 1500-byte
 * file to 1000 bytes and is killed before step 1, then step 2 and so on, until a child exits by
 * itself. After each kill the file must read as wholly old or wholly new, with no resize record
 * left. FolderOnEachDisk repeats this on ext4, a directory without extended attributes and exFAT,
 * and skips a disk it cannot set up.
 */
#include "folder/ZelFsReader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <memory>
#include <random>

#include "StepKills.h"
#include "folder/FolderPaths.h"
#include "folder/MoxEncryptedFolder.h"
#include "folder/SectorIO.h"
#include "support/ExFatDisk.h"
#include "support/FolderBuilder.h"
#include "support/NoXattrDir.h"
#include "support/TempDir.h"

namespace {

// The generator is seeded explicitly, so a seed always gives the same bytes and a failing step can
// be replayed. Each char keeps the low 8 bits of one 32-bit draw.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

class ZelFsReaderTest : public ::testing::Test {
  protected:
    // The order of steps is tested here. The first open must fail with kErrorNoFolder because no
    // folder object is attached yet. Only after setEncryptedFolder does the same call return 0.
    void SetUp() override {
        root_ = tmp_ / "box.zel";
        std::shared_ptr<CMoxEncryptedFolder> folder =
            testsupport::makeEncryptedFolder(root_, {{"ann", "secret"}});
        ASSERT_TRUE(folder);
        EXPECT_EQ(reader_.OpenEncryptedVolume(root_, "secret", false),
                  CZelFsReader::kErrorNoFolder);
        reader_.setEncryptedFolder(folder);
        ASSERT_EQ(reader_.OpenEncryptedVolume(root_, "secret", false), 0u);
    }

    // The buffer is the stated size plus 4096, so a read that returns more bytes than GetFileSize
    // reports shows up as a length mismatch rather than being cut off. It is then resized to the
    // count actually read.
    std::string readAll(const std::string& rel) {
        auto h = reader_.OpenFile(rel, true, false);
        EXPECT_TRUE(h);
        if (!h) return {};
        std::string out(reader_.GetFileSize(h) + 4096, '\0');
        size_t got = 0;
        EXPECT_TRUE(reader_.ReadFile(h, out.data(), out.size(), &got));
        out.resize(got);
        reader_.CloseFile(h);
        return out;
    }

    testsupport::TempDir tmp_;
    std::filesystem::path root_;
    CZelFsReader reader_;
};

TEST_F(ZelFsReaderTest, WritesEncryptedAndReadsBack) {
    const std::string plain = randomBytes(1000, 1);
    // The handle is opened with a leading slash, and the bytes are read back through "a.bin". Both
    // names must reach the same file inside the root.
    auto h = reader_.OpenFile("/a.bin", false, true);
    ASSERT_TRUE(h);
    size_t count = 0;
    ASSERT_TRUE(reader_.WriteFile(h, plain.data(), plain.size(), &count));
    EXPECT_EQ(count, plain.size());
    reader_.CloseFile(h);
    EXPECT_EQ(readAll("a.bin"), plain);

    // The stored file is exactly as long as the plaintext, so the cipher adds no header or padding
    // to a file. The inequality shows the bytes are not stored in clear.
    const std::string disk = testsupport::readFile(root_ / "a.bin");
    EXPECT_EQ(disk.size(), plain.size());
    EXPECT_NE(disk, plain);
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "a.bin")) << "a leading / escaped the root";

    // A read-only handle refuses writes; create truncates.
    auto ro = reader_.OpenFile("a.bin", true, false);
    int err = 0;
    // A write through a handle opened for reading fails, and the reason comes back through the int
    // out-parameter as EBADF.
    EXPECT_FALSE(reader_.WriteFileAt(ro, 0, "x", 1, &err));
    EXPECT_EQ(err, EBADF);
    reader_.CloseFile(ro);
    // Opening again with create set must give an empty file, even though 1000 bytes were written
    // before.
    auto again = reader_.OpenFile("a.bin", false, true);
    EXPECT_EQ(reader_.GetFileSize(again), 0u);
}

// Positions are 64-bit: a write at 4 GiB + 512 lands there, not at 512. The
// file is made sparse first so the test writes two sectors, not 4 GiB.
TEST_F(ZelFsReaderTest, OffsetsBeyondFourGiB) {
    // far is 4294967296 + 512 = 4294967808, which lies on the sector grid. If the offset were cut
    // to 32 bits, this write would land at 512 and overwrite `near`, and the read at 512 would
    // then fail.
    const uint64_t far = (1ull << 32) + 512;
    auto h = reader_.OpenFile("big", false, true);
    ASSERT_TRUE(h);
    // The length is set outside the reader to far + 512 = 4294968320 bytes. The two writes then
    // each fill one sector of a mostly empty file.
    ASSERT_EQ(truncate((root_ / "big").c_str(), static_cast<off_t>(far + 512)), 0);
    const std::string near = randomBytes(512, 2), distant = randomBytes(512, 3);
    ASSERT_TRUE(reader_.WriteFileAt(h, 512, near.data(), near.size()));
    ASSERT_TRUE(reader_.WriteFileAt(h, far, distant.data(), distant.size()));

    std::string buf(512, '\0');
    size_t got = 0;
    ASSERT_TRUE(reader_.ReadFileAt(h, 512, buf.data(), buf.size(), &got));
    EXPECT_EQ(buf, near);
    // Whatever position the seek starts from, the read after it must return `distant`. Tell must
    // then be 4294968320, so the handle's position is also checked in 64 bits.
    ASSERT_TRUE(reader_.Seek(h, 512, 1));
    ASSERT_TRUE(reader_.ReadFile(h, buf.data(), buf.size(), &got));
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(buf, distant);
    EXPECT_EQ(reader_.Tell(h), far + 512);
}

TEST_F(ZelFsReaderTest, EntriesAndRefusals) {
    // A file named like the config journal is planted in the root. The listing must show only
    // keep.txt and sub, so the folder's own files are hidden from it. The names are sorted because
    // the listing order is not fixed.
    testsupport::writeFile(root_ / "_qxcfg.mox-JOURNAL", "j");
    testsupport::writeFile(root_ / "keep.txt", "k");
    FADirEntry dir;
    ASSERT_TRUE(reader_.CreateDirectory("sub", &dir));
    EXPECT_TRUE(dir.isDirectory);
    EXPECT_EQ(dir.name, "sub");
    auto entries = reader_.NewDirEntryForPath("/");
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keep.txt", "sub"}));

    // A path that climbs out of the root is refused, and nothing is created beside the folder.
    EXPECT_FALSE(reader_.OpenFile("../outside", false, true));
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "outside"));
    // The config file is named in upper case here and in lower case at the rename below, and both
    // are refused. The file itself must survive the delete attempt.
    EXPECT_FALSE(reader_.OpenFile("_QXCFG.MOX", false, true));
    EXPECT_FALSE(reader_.DeleteFile("_QXCFG.MOX"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "_QXCFG.MOX"));
    EXPECT_FALSE(reader_.RenameFile("keep.txt", "_qxcfg.mox"));
    testsupport::writeFile(root_ / "other.txt", "o");
    // A rename onto an existing file is refused and leaves the target's bytes as they were.
    EXPECT_FALSE(reader_.RenameFile("keep.txt", "other.txt"));
    EXPECT_EQ(testsupport::readFile(root_ / "other.txt"), "o");
    // A rename into a subdirectory is accepted. Deleting the moved file leaves sub empty, so the
    // directory delete can succeed.
    EXPECT_TRUE(reader_.RenameFile("keep.txt", "sub/moved.txt"));
    EXPECT_TRUE(reader_.DeleteFile("sub/moved.txt"));
    EXPECT_TRUE(reader_.DeleteDirectory("sub"));
}

TEST_F(ZelFsReaderTest, CloseVolumeStopsOpenHandles) {
    auto h = reader_.OpenFile("f", false, true);
    ASSERT_TRUE(reader_.WriteFileAt(h, 0, "hello", 5));
    // Closing the volume makes the earlier handle fail with EBADF and refuses new opens. CloseFile
    // is still called on that handle afterwards.
    reader_.CloseVolume();
    char buf[8];
    size_t got = 0;
    int err = 0;
    EXPECT_FALSE(reader_.ReadFileAt(h, 0, buf, sizeof buf, &got, &err));
    EXPECT_EQ(err, EBADF);
    EXPECT_FALSE(reader_.OpenFile("f", true, false));
    reader_.CloseFile(h);
}

using stepkills::g_killAt;
using stepkills::killAtStep;

// A folder on a disk without extended attributes (FAT, many shares): a
// shrink killed at any step is undone or finished when the file is next
// opened, even read-only, and the record it left is never listed.
TEST(ZelFsReaderWithoutAttributes, AKilledShrinkIsUndoneAtTheNextOpen) {
    testsupport::NoXattrDir disk;
    // Without a directory that lacks attributes, the test is skipped, not failed.
    if (!disk.ok()) GTEST_SKIP() << disk.why();
    const std::filesystem::path root = disk.path() / "box.zel";
    std::shared_ptr<CMoxEncryptedFolder> folder =
        testsupport::makeEncryptedFolder(root, {{"ann", "secret"}});
    ASSERT_TRUE(folder);
    CZelFsReader reader;
    reader.setEncryptedFolder(folder);
    ASSERT_EQ(reader.OpenEncryptedVolume(root, "secret", false), 0u);
    const std::string old = randomBytes(1500, 3);
    bool finished = false;
    // The loop ends only when a child exits by itself, which means the shrink took fewer steps
    // than `step`. The assertion caps the loop at 19 rounds. Each round first rewrites the full
    // 1500 old bytes.
    for (int step = 1; !finished; ++step) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 20);
        auto w = reader.OpenFile("doc", false, true);
        ASSERT_TRUE(w);
        ASSERT_TRUE(reader.WriteFileAt(w, 0, old.data(), old.size()));
        reader.CloseFile(w);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The hook is installed only in the child and only after OpenFile, so the open's own
            // steps are never counted and the parent's later calls are not killed. The exit code
            // is not checked; only whether the child exited at all.
            auto h = reader.OpenFile("doc", false, false);
            g_killAt = step;
            sector_io::setStepHook(killAtStep);
            _exit(h && reader.TruncateFile(h, 1000) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        finished = WIFEXITED(status);
        // This listing comes before anything opens doc again, and it must already hide any record
        // the killed shrink left behind.
        auto entries = reader.NewDirEntryForPath("/");
        ASSERT_TRUE(entries);
        std::vector<std::string> names;
        for (const auto& e : *entries) names.push_back(e.name);
        EXPECT_EQ(names, std::vector<std::string>{"doc"});

        // Opening read-only must be enough to undo or finish the dead shrink. After that, the file
        // holds either all 1500 old bytes or the first 1000, never a mix.
        auto h = reader.OpenFile("doc", true, false);
        ASSERT_TRUE(h);
        std::string now(4096, '\0');
        size_t got = 0;
        ASSERT_TRUE(reader.ReadFileAt(h, 0, now.data(), now.size(), &got));
        now.resize(got);
        reader.CloseFile(h);
        if (finished)
            EXPECT_TRUE(now == old.substr(0, 1000)) << "the shrink finished";
        else
            EXPECT_TRUE(now == old || now == old.substr(0, 1000)) << "length " << now.size();
        // After that open, no file in the root may carry the record prefix: the recovery must also
        // remove the record it used.
        size_t records = 0;
        for (const auto& e : std::filesystem::directory_iterator(root))
            records += e.path().filename().string().starts_with(FolderPaths::kResizeRecordPrefix);
        EXPECT_EQ(records, 0u) << "a record outlived its recovery";
    }
}

// Where a folder lives: the build disk (ext4, with extended attributes), a
// file system without them, or an exFAT disk (none either, and files
// numbered afresh at each mount). The last two need root.
enum class FolderDisk { Ext4, WithoutAttributes, ExFat };

class FolderOnEachDisk : public ::testing::TestWithParam<FolderDisk> {
  protected:
    // The ext4 temporary directory always exists, and the other two disks replace it as the parent
    // of box.zel. When their setup reports failure, the test is skipped.
    void SetUp() override {
        std::filesystem::path disk = ext4_.path();
        if (GetParam() == FolderDisk::WithoutAttributes) {
            bare_ = std::make_unique<testsupport::NoXattrDir>();
            if (!bare_->ok()) GTEST_SKIP() << bare_->why();
            disk = bare_->path();
        } else if (GetParam() == FolderDisk::ExFat) {
            exfat_ = std::make_unique<testsupport::ExFatDisk>();
            if (!exfat_->ok()) GTEST_SKIP() << exfat_->why();
            disk = exfat_->path();
        }
        root_ = disk / "box.zel";
        folder_ = testsupport::makeEncryptedFolder(root_, {{"ann", "secret"}});
        ASSERT_TRUE(folder_);
        unlock();
    }
    void TearDown() override { lock(); }

    // In the first SetUp, folder_ is already set by makeEncryptedFolder, so only a new reader is
    // made. After lock(), folder_ is empty and Connect opens the folder again with ann's password.
    // code carries the failure reason into the assertion message.
    void unlock() {
        if (!folder_) {
            MoxAuthentication request;
            request.type = kMoxAuthTypePassword;
            request.keyType = kMoxKeyTypePassword;
            request.SetName("ann");
            request.SetPassword("secret");
            uint32_t code = 0;
            folder_.reset(CMoxEncryptedFolder::Connect(root_.c_str(), &request, &code));
            ASSERT_TRUE(folder_) << code;
        }
        reader_ = std::make_unique<CZelFsReader>();
        reader_->setEncryptedFolder(folder_);
        ASSERT_EQ(reader_->OpenEncryptedVolume(root_, "secret", false), 0u);
    }
    void lock() {
        // The reader is released before the folder object it was given.
        reader_.reset();
        folder_.reset();
    }
    // Locks the folder and, on exFAT, mounts the disk again.
    void lockAndRemount() {
        lock();
        if (exfat_) {
            ASSERT_TRUE(exfat_->remount());
        }
    }

    // The open creates or truncates the file, so this replaces the whole content rather than
    // overwriting its start.
    void write(const std::string& rel, const std::string& bytes) {
        auto h = reader_->OpenFile(rel, false, true);
        ASSERT_TRUE(h);
        ASSERT_TRUE(reader_->WriteFileAt(h, 0, bytes.data(), bytes.size()));
        reader_->CloseFile(h);
    }
    std::string readAll(const std::string& rel) {
        auto h = reader_->OpenFile(rel, true, false);
        EXPECT_TRUE(h);
        if (!h) return {};
        std::string out(reader_->GetFileSize(h) + 4096, '\0');
        size_t got = 0;
        EXPECT_TRUE(reader_->ReadFileAt(h, 0, out.data(), out.size(), &got));
        out.resize(got);
        reader_->CloseFile(h);
        return out;
    }
    // What the engine keeps beside the folder's files: record files in the
    // root, and a file's record attribute.
    std::vector<std::string> records(const std::string& rel) const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(root_))
            if (FolderPaths::isResizeRecordName(e.path().filename().string()))
                out.push_back(e.path().filename().string());
        // A null buffer of size 0 asks only for the value's size. Any result of 0 or more means
        // the attribute is present, even if empty. Where attributes are missing, only the root's
        // record files can appear.
        if (getxattr((root_ / rel).c_str(), sector_io::kResizeRecord, nullptr, 0) >= 0)
            out.push_back(rel + " attribute");
        return out;
    }

    testsupport::TempDir ext4_;
    std::unique_ptr<testsupport::NoXattrDir> bare_;
    std::unique_ptr<testsupport::ExFatDisk> exfat_;
    std::filesystem::path root_;
    std::shared_ptr<CMoxEncryptedFolder> folder_;
    std::unique_ptr<CZelFsReader> reader_;
};

// Another process dies inside a shrink while this one holds the file open:
// this one's next call finishes the dead change first. A read gets the old
// bytes or the new ones, never a torn sector, and an append after them is
// what the file then holds; a shrink of its own cuts whole bytes. No later
// open undoes either.
TEST_P(FolderOnEachDisk, AHandleOpenWhenAnotherProcessDiesInATruncateSeesWholeBytes) {
    const std::string old = randomBytes(1500, 5);
    // With readFirst, this process reads the file and appends 10000 bytes after whatever it saw.
    // Without it, this process shrinks the file to 1010. Both happen through a handle that was
    // open before the child died.
    for (const bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst ? "reads, then appends" : "shrinks");
        bool finished = false;
        for (int step = 1; !finished; ++step) {
            SCOPED_TRACE(step);
            ASSERT_LT(step, 20) << "the shrink never ran to its end";
            ASSERT_NO_FATAL_FAILURE(write("doc", old));
            auto h = reader_->OpenFile("doc", false, false);
            ASSERT_TRUE(h);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                auto c = reader_->OpenFile("doc", false, false);
                g_killAt = step;
                sector_io::setStepHook(killAtStep);
                _exit(c && reader_->TruncateFile(c, 1000) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            finished = WIFEXITED(status);

            // The shrink of its own reaches into the sector the dead one rewrote.
            const std::string cutOld = old.substr(0, 1010);
            // If the dead shrink is finished, or finished by this process, bytes 1000 to 1009 are
            // gone, and growing to 1010 gives ten zero bytes. If it is undone, bytes 1000 to 1009
            // are the old ones. Both ends fall in the sector at 512 to 1023.
            const std::string cutNew = old.substr(0, 1000) + std::string(10, '\0');
            std::string expected;
            if (readFirst) {
                std::string now(4096, '\0');
                size_t got = 0;
                ASSERT_TRUE(reader_->ReadFileAt(h, 0, now.data(), now.size(), &got));
                now.resize(got);
                if (finished)
                    EXPECT_TRUE(now == old.substr(0, 1000)) << "the shrink finished";
                else
                    EXPECT_TRUE(now == old || now == old.substr(0, 1000))
                        << "length " << now.size();
                // The tail is seeded by the step, so each round appends different bytes. It is
                // written right at the length the read returned, so the expected content is
                // exactly now + tail.
                const std::string tail = randomBytes(10000, static_cast<unsigned>(step));
                ASSERT_TRUE(reader_->WriteFileAt(h, now.size(), tail.data(), tail.size()));
                expected = now + tail;
            } else {
                ASSERT_TRUE(reader_->TruncateFile(h, 1010));
            }
            // The handle is synced and closed, and readAll then opens the file again. That new
            // open must not undo the append or the process's own shrink.
            ASSERT_TRUE(reader_->SyncFile(h, false));
            reader_->CloseFile(h);
            const std::string now = readAll("doc");
            if (readFirst)
                EXPECT_TRUE(now == expected) << "the append was undone";
            else
                EXPECT_TRUE(now == cutNew || (!finished && now == cutOld)) << "torn";
            EXPECT_EQ(records("doc"), std::vector<std::string>{});
        }
    }
}

// A shrink killed with the file torn, then the folder unlocked again (on
// exFAT after a remount, which numbers the file afresh) and the file
// renamed before anything opened it: the unlock put the old file back, so
// the renamed file is whole and no record is left.
TEST_P(FolderOnEachDisk, ATornFileRenamedAfterTheNextUnlockIsWhole) {
    const std::string old = randomBytes(1500, 6);
    ASSERT_NO_FATAL_FAILURE(write("doc", old));
    // The shrink to 1000 rewrites the sector that starts at 512, since 1000 / 512 rounds down to
    // 1. The saved text is the stored bytes from 512 to the end, 988 of them. The hook kills the
    // child once those bytes differ while the file is still 1500 long.
    stepkills::g_tornSize = 1500;
    stepkills::g_tornAt = 512;
    stepkills::g_tornSector = testsupport::readFile(root_ / "doc").substr(512);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The raw descriptor is opened only in the child, before the hook is set, so each hook
        // call can check the length and bytes without going through the reader.
        stepkills::g_tornFd = open((root_ / "doc").c_str(), O_RDONLY);
        sector_io::setStepHook(stepkills::killOnceTorn);
        auto c = reader_->OpenFile("doc", false, false);
        _exit(c && reader_->TruncateFile(c, 1000) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A normal exit means the hook never saw the file torn, so the rest of the test would check
    // nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "never torn";

    // The rename comes before any open of doc, so only the unlock can have put the old bytes back.
    // On exFAT, the remount gives the file a new number first.
    ASSERT_NO_FATAL_FAILURE(lockAndRemount());
    ASSERT_NO_FATAL_FAILURE(unlock());
    ASSERT_TRUE(reader_->RenameFile("doc", "moved"));
    EXPECT_TRUE(readAll("moved") == old);
    EXPECT_EQ(records("moved"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ZelFsReader, FolderOnEachDisk,
                         ::testing::Values(FolderDisk::Ext4, FolderDisk::WithoutAttributes,
                                           FolderDisk::ExFat),
                         [](const ::testing::TestParamInfo<FolderDisk>& disk) {
                             // Names each instance after its disk. The final empty return is
                             // reached only for a value outside the three cases.
                             switch (disk.param) {
                                 case FolderDisk::Ext4:
                                     return std::string("Ext4");
                                 case FolderDisk::WithoutAttributes:
                                     return std::string("WithoutAttributes");
                                 case FolderDisk::ExFat:
                                     return std::string("ExFat");
                             }
                             return std::string();
                         });

}  // namespace
