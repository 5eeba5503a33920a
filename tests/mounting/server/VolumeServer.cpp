// mounting_volume_server <folder> <mount point> [mount option...]: unlocks
// the encrypted folder at <folder> (user "alice", password "secret") and
// serves it as a volume at <mount point>, as the application does, in a
// process of its own that a test can kill at any moment. Writes "mounted"
// once it serves, to descriptor 3 when it has one (its standard output
// carries the folder's log), else to standard output; SIGTERM unmounts and
// ends it. With TESSARO_VOLUME_SERVER_LOG=standard it also logs as the
// application does: to the system log and standard error, SIGPIPE caught.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FileSystem/QVFileSystem.h"
#include "Logging/LGLogSetup.h"
#include "mounting/QVFuseLoopbackFS.h"
#include "platform/core/StdDescriptors.h"
#include "platform/fuse/UserFileSystem.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <mount point> [option...]\n", argv[0]);
        return 2;
    }
    // The volume's threads inherit the mask, so only sigwait sees it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (const char* log = std::getenv("TESSARO_VOLUME_SERVER_LOG");
        log && std::string(log) == "standard") {
        platform::ignoreBrokenPipes();
        lg::addStandardLoggers();
    }
    auto fs = std::make_shared<QVFileSystem>();
    platform::Error e;
    if (!fs->mountEncryptedFolder(std::string(argv[1]), std::string("alice"), std::string("secret"),
                                  &e)) {
        std::fprintf(stderr, "cannot unlock the folder: %s\n", e.description.c_str());
        return 1;
    }
    auto loopback = std::make_shared<QVFuseLoopbackFS>(fs, nullptr);
    loopback->setMountPath(argv[2]);
    platform::UserFileSystem volume(loopback);
    std::vector<std::string> options(argv + 3, argv + argc);
    if (!volume.mountAtPath(argv[2], options, &e)) {
        std::fprintf(stderr, "cannot mount: %s\n", e.description.c_str());
        return 1;
    }
    if (fcntl(3, F_GETFD) != -1) {
        if (write(3, "mounted\n", 8) != 8) return 1;
        close(3);
    } else {
        std::printf("mounted\n");
        std::fflush(stdout);
    }
    int sig;
    sigwait(&stop, &sig);
    while (volume.isMounted() && !volume.unmount(&e)) usleep(100000);
    volume.waitUntilUnmounted();
    loopback->volumeDidUnmount();
    return 0;
}
