#pragma once

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace Kestrova
{
// The full path of the running executable as the kernel reports it; empty when it cannot
// tell.
inline std::string executablePath()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;)
    {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length <= 0)
            return {};
        // readlink cuts a long answer short without saying so: only a shorter one is whole.
        if (static_cast<size_t>(length) < buffer.size())
            return std::string(buffer.data(), static_cast<size_t>(length));
        if (buffer.size() >= (1u << 20))
            return {};
        buffer.resize(buffer.size() * 2);
    }
}
} // namespace Kestrova
