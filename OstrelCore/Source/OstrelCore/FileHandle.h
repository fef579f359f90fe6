#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace OstrelCore
{
// One open file descriptor, closed when the handle goes. Empty: -1.
class FileHandle
{
public:
    FileHandle() = default;
    explicit FileHandle(int descriptor)
        : fd(descriptor)
    {
    }
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept
        : fd(std::exchange(other.fd, -1))
    {
    }
    FileHandle& operator=(FileHandle&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    explicit operator bool() const { return valid(); }

    void reset(int descriptor = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = descriptor;
    }

private:
    int fd = -1;
};

// Up to limit bytes from the start of a regular file, whatever the descriptor's offset (a
// descriptor shared with a reader that went before may stand at the end); shorter at the
// file's end or on an error.
inline std::string readFromStart(int descriptor, size_t limit)
{
    std::string text(limit, '\0');
    size_t done = 0;
    while (done < limit)
    {
        const ssize_t got =
            ::pread(descriptor, text.data() + done, limit - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<size_t>(got);
    }
    text.resize(done);
    return text;
}
} // namespace OstrelCore
