#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace Kestrova::Log
{
// printf-style formatting into a std::string. A format that yields nothing (or that
// vsnprintf rejects) gives "string format error: " followed by the format itself.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline std::string
formatStringMessage(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);

    if (length <= 0)
    {
        va_end(args);
        return std::string("string format error: ") + (format != nullptr ? format : "");
    }

    std::string result(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(result.data(), result.size(), format, args);
    va_end(args);
    result.resize(static_cast<size_t>(length));
    return result;
}
} // namespace Kestrova::Log
