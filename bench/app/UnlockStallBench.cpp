// The main thread's longest stall while a folder of sixteen records of one
// user (the most that are tried) is unlocked with a wrong password, against
// what the whole unlock takes: the stall a user saw when it ran on the main
// thread. The main queue is pumped by hand, as the event loop would.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileSystem/QVFileSystem.h"
#include "platform/core/Dispatch.h"
#include "platform/core/UserDefaults.h"
#include "support/FolderBuilder.h"
#include "support/TempDir.h"
#include "unlocking/QVUnlockController.h"
#include "utilities/QVPasswordStore.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NullView : QVUnlockView {
    void setUnlocking(bool) override {}
    void showPasswordPage(const std::vector<std::string>&, const std::string&) override {}
    void setRememberAvailable(bool) override {}
    bool rememberPassword() const override { return false; }
    std::string typedPassword() const override { return {}; }
    void showWrongPassword(bool) override {}
    void showUnlockNotice(const std::string&) override {}
    void folderDidUnlock() override {}
    void showEjectingAlert(const std::string&, const std::string&) override {}
};

}  // namespace

int main() {
    testsupport::TempDir dir{"unlock-stall"};
    std::vector<testsupport::FolderUser> users{{"alice", "secret"}};
    for (int i = 0; i < 15; ++i) users.push_back({"alice", "other" + std::to_string(i)});
    testsupport::makeEncryptedFolder(dir / "Many.zel", users);
    const std::string path = (dir / "Many.zel").string();
    platform::UserDefaults defaults((dir / "defaults.json").string());
    QVNoPasswordStore store;
    NullView view;

    double bestStall = 1e9, bestWhole = 1e9;
    for (int round = 0; round < 5; ++round) {
        // On the calling thread, as before.
        QVFileSystem direct;
        auto start = Clock::now();
        direct.mountEncryptedFolder(path, std::string("alice"), std::string("wrong"));
        const double whole = std::chrono::duration<double>(Clock::now() - start).count();

        QVUnlockController ctl({&view, &store, &defaults, {}, {}});
        auto fs = std::make_shared<QVFileSystem>();
        ctl.setFolder(fs, path);
        double stall = 0;
        auto pump = [&] {
            auto t = Clock::now();
            platform::pumpMainQueue();
            stall = std::max(stall, std::chrono::duration<double>(Clock::now() - t).count());
        };
        while (ctl.isUnlocking()) pump();
        start = Clock::now();
        ctl.submit("wrong", std::string("alice"));
        stall = std::max(stall, std::chrono::duration<double>(Clock::now() - start).count());
        while (ctl.isUnlocking()) {
            pump();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        bestStall = std::min(bestStall, stall);
        bestWhole = std::min(bestWhole, whole);
    }
    std::printf(
        "unlock of 16 records, wrong password: %.3f s on the calling thread; longest "
        "main-thread stall in the background road %.6f s\n",
        bestWhole, bestStall);
    std::printf("RATIO unlock_main_thread_stall_vs_unlock %.4f goal <= 0.1\n",
                bestStall / bestWhole);
    return 0;
}
