#pragma once

// The archive as it arrives. The transfer says how far its file holds good bytes; an unpack
// that follows it reads those bytes from the same file (they are in the page cache, so
// nothing is held in memory twice) and waits for more. When the transfer starts the file
// again below what was already read, the follower learns that it must start over.

#include <OstrelCore/FileHandle.h>

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace OnlineInstaller::Core
{
class ArchiveFeed
{
public:
    // ---- The transfer's side (its own thread) ----

    // The file is about to be cut to validBytes and written on from there: a follower that
    // read beyond validBytes must start over.
    void rewinding(std::uint64_t validBytes);
    // A request writes to fd from validBytes on; what lies before it stays as it is. The feed
    // keeps a descriptor of its own, which must be readable.
    void opened(int fd, std::uint64_t validBytes);
    // The file holds good bytes up to validBytes.
    void wrote(std::uint64_t validBytes);
    // Nothing more arrives: whole, the file holds the complete archive; else the transfer
    // failed or was given up.
    void ended(bool whole);

    // ---- The follower's side ----

    // What a read came to.
    enum class Read
    {
        bytes,   // some bytes, at least one
        end,     // the archive is complete and ends before the offset
        restart, // the file was started again below what was read: begin anew
        stopped, // the transfer failed, or the follower was told to stop
    };

    // The file's generation: it changes whenever the follower must begin anew.
    std::uint64_t generation() const;
    // Waits until bytes at offset have arrived (or the archive is complete, or something
    // stopped it), then reads at most count of them into into. *got is the number read.
    Read read(std::uint64_t generation, std::uint64_t offset, unsigned char* into, size_t count,
              size_t* got);
    // Waits until the transfer has ended; true when the archive of this generation is
    // complete, and then its size and a descriptor of it.
    bool waitForWhole(std::uint64_t generation, std::uint64_t* size,
                      std::shared_ptr<OstrelCore::FileHandle>* file);
    // Whether the archive of this generation is complete.
    bool isWhole(std::uint64_t generation) const;

    // Ends every wait, now and later: the follower is no longer wanted.
    void stop();
    bool isStopped() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<OstrelCore::FileHandle> file;
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t currentGeneration = 0;
    std::uint64_t available = 0;
    // The furthest byte a follower has been given, in this generation.
    std::uint64_t readUpTo = 0;
    bool finished = false;
    bool whole = false;
    bool stopped = false;
};
} // namespace OnlineInstaller::Core
