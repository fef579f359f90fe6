/*
 * The transfer thread reports through rewinding, opened, wrote and ended, each changing the shared
 * state under one mutex and waking every waiter; read and waitForWhole block on that condition
 * until their case is settled. A generation counter moves on whenever bytes already handed to the
 * follower may no longer hold, so a follower that passes an older generation gets restart. The
 * bytes themselves are copied with pread outside the lock, through a descriptor shared by pointer
 * so that a later opened cannot close it under a read.
 */
#include "InstallerCore/ArchiveFeed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace OnlineInstaller::Core
{
void ArchiveFeed::rewinding(std::uint64_t validBytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    available = std::min(available, validBytes);
    finished = whole = false;
    // Only a cut below bytes already given out starts a new generation: with readUpTo 500,
    // validBytes 800 keeps it and validBytes 300 moves it on.
    if (readUpTo > validBytes)
    {
        ++currentGeneration;
        readUpTo = 0;
    }
    changed.notify_all();
}

void ArchiveFeed::opened(int fd, std::uint64_t validBytes)
{
    // The duplicate stays open after the transfer closes fd, so the follower can still read the
    // finished file.
    auto copy = std::make_shared<OstrelCore::FileHandle>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    struct stat st
    {
    };
    const bool known = *copy && ::fstat(copy->get(), &st) == 0;
    std::lock_guard<std::mutex> lock(mutex);
    // Another file than the one read so far, whatever its length, is a new start.
    if (!known || st.st_dev != device || st.st_ino != inode)
    {
        // A follower that has read nothing yet may carry on in the same generation.
        if (readUpTo > 0)
            ++currentGeneration;
        readUpTo = 0;
    }
    device = known ? st.st_dev : 0;
    inode = known ? st.st_ino : 0;
    file = *copy ? std::move(copy) : nullptr;
    // Without a usable descriptor nothing counts as available, so read waits only for the end, a
    // stop or a new generation.
    available = file ? validBytes : 0;
    finished = whole = false;
    changed.notify_all();
}

void ArchiveFeed::wrote(std::uint64_t validBytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    available = validBytes;
    changed.notify_all();
}

void ArchiveFeed::ended(bool complete)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Only the first end counts, so a later ended(false) cannot undo a complete result.
    if (finished)
        return;
    finished = true;
    whole = complete && file != nullptr;
    changed.notify_all();
}

std::uint64_t ArchiveFeed::generation() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentGeneration;
}

ArchiveFeed::Read ArchiveFeed::read(std::uint64_t generation, std::uint64_t offset,
                                    unsigned char* into, size_t count, size_t* got)
{
    *got = 0;
    std::shared_ptr<OstrelCore::FileHandle> from;
    size_t take = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock,
                     [&]
                     {
                         return stopped || generation != currentGeneration || finished ||
                                (file != nullptr && available > offset);
                     });
        if (stopped)
            return Read::stopped;
        if (generation != currentGeneration)
            return Read::restart;
        // Reached when the wait ended without bytes at offset: a complete archive that ends before
        // offset is an end, anything else stops the follower.
        if (available <= offset)
            return whole ? Read::end : Read::stopped;
        take = static_cast<size_t>(std::min<std::uint64_t>(count, available - offset));
        // Records the furthest byte handed out, so rewinding can tell whether a cut affects it:
        // offset 1000 with take 200 gives 1200.
        readUpTo = std::max(readUpTo, offset + take);
        from = file;
    }
    for (;;)
    {
        // The read runs without the lock so the transfer keeps writing meanwhile; from holds the
        // descriptor even if opened replaces file.
        const ssize_t n = ::pread(from->get(), into, take, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
        {
            *got = static_cast<size_t>(n);
            return Read::bytes;
        }
        // Cut under the read: the transfer is starting the file again.
        std::lock_guard<std::mutex> lock(mutex);
        // No bytes although they were reported: a new generation means the file was restarted,
        // otherwise the read cannot go on.
        return generation != currentGeneration ? Read::restart : Read::stopped;
    }
}

bool ArchiveFeed::waitForWhole(std::uint64_t generation, std::uint64_t* size,
                               std::shared_ptr<OstrelCore::FileHandle>* whichFile)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stopped || generation != currentGeneration || finished; });
    // A completed transfer for an older generation, or one that was not whole, gives no size or
    // descriptor.
    if (stopped || generation != currentGeneration || !whole)
        return false;
    *size = available;
    *whichFile = file;
    return true;
}

bool ArchiveFeed::isWhole(std::uint64_t generation) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return !stopped && generation == currentGeneration && whole;
}

void ArchiveFeed::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
}

bool ArchiveFeed::isStopped() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}
} // namespace OnlineInstaller::Core
