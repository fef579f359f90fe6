#pragma once

#include <cstddef>
#include <string_view>

namespace OstrelCore::Resources
{
// One file compiled into the program. The views and the bytes are constant data of the
// program; the record owns nothing.
struct Resource
{
    std::string_view id;        // stem in lower case, "-" turned into "_"
    std::string_view fileName;  // e.g. "Inter-Light_300.ttf"
    std::string_view extension; // without the dot
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};
} // namespace OstrelCore::Resources
