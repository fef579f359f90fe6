#pragma once

// An archive arriving as a download brings it: written into a file a block at a time from a
// thread of its own, with the feed told how far the file holds good bytes. Header-only, for
// the test programs that link InstallerCore.

#include <InstallerCore/ArchiveFeed.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace TestSupport
{
class ArchiveArrival
{
public:
    ArchiveArrival(OnlineInstaller::Core::ArchiveFeed& feedToUse, std::string pathToUse)
        : feed(feedToUse)
        , path(std::move(pathToUse))
    {
    }
    ~ArchiveArrival() { wait(); }
    ArchiveArrival(const ArchiveArrival&) = delete;
    ArchiveArrival& operator=(const ArchiveArrival&) = delete;

    // Cuts the file at from and writes bytes (the archive's, from that offset on) after it,
    // block by block; then, with complete, ends the transfer with the whole archive. Returns
    // at once; wait() for it to end.
    void bring(std::string bytes, size_t from = 0, bool complete = true, size_t block = 8192)
    {
        wait();
        worker = std::thread(
            [this, bytes = std::move(bytes), from, complete, block]
            {
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                feed.rewinding(from);
                if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(from)) != 0)
                {
                    feed.ended(false);
                    return;
                }
                feed.opened(fd, from);
                for (size_t at = 0; at < bytes.size();)
                {
                    const size_t take = std::min(block, bytes.size() - at);
                    if (::pwrite(fd, bytes.data() + at, take, static_cast<off_t>(from + at)) !=
                        static_cast<ssize_t>(take))
                        break;
                    at += take;
                    feed.wrote(from + at);
                    // Slower than the follower, as a network is.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                ::close(fd);
                if (complete)
                    feed.ended(true);
            });
    }

    void wait()
    {
        if (worker.joinable())
            worker.join();
    }

private:
    OnlineInstaller::Core::ArchiveFeed& feed;
    const std::string path;
    std::thread worker;
};
} // namespace TestSupport
