/*
 * Parses, prints and orders four-part version numbers. Text assignment reads "."-separated pieces
 * into the components in order, through a copy, and toString joins the four numbers with dots.
 * Every comparison goes through the same tuple of the four fields, so versions order
 * lexicographically with major first.
 */
#include "OstrelCore/Version.h"

#include <iterator>
#include <sstream>
#include <tuple>

namespace OstrelCore
{
Version& Version::operator=(const std::string& text)
{
    // Parsed into a copy so that a throwing piece leaves this version as it was.
    Version parsed = *this;
    // The pointers into the copy let the loop fill the components by index. next counts how many
    // components have been set so far.
    std::uint32_t* components[] = {&parsed.major, &parsed.minor, &parsed.patch, &parsed.build};
    size_t next = 0;

    std::istringstream pieces(text);
    std::string piece;
    while (next < std::size(components) && std::getline(pieces, piece, '.'))
    {
        // An empty piece does not use up a component. For example, "1..2" sets major 1 and minor
        // 2, and leaves patch and build as they were.
        if (piece.empty())
            continue;
        // Negative numbers wrap, as an unsigned component would take them.
        *components[next++] = static_cast<std::uint32_t>(std::stoi(piece, nullptr, 10));
    }

    *this = parsed;
    return *this;
}

std::string Version::toString() const
{
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + "." +
           std::to_string(build);
}

namespace
{
auto tied(const Version& v)
{
    return std::tie(v.major, v.minor, v.patch, v.build);
}
} // namespace

bool operator==(const Version& a, const Version& b)
{
    return tied(a) == tied(b);
}
bool operator!=(const Version& a, const Version& b)
{
    return !(a == b);
}
bool operator<(const Version& a, const Version& b)
{
    return tied(a) < tied(b);
}
bool operator>(const Version& a, const Version& b)
{
    return b < a;
}
bool operator<=(const Version& a, const Version& b)
{
    return !(b < a);
}
bool operator>=(const Version& a, const Version& b)
{
    return !(a < b);
}
} // namespace OstrelCore
