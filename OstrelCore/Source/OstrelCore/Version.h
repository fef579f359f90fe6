#pragma once

#include <cstdint>
#include <string>

namespace OstrelCore
{
// A four-part version number, ordered component by component.
class Version
{
public:
    Version() = default;
    Version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch, std::uint32_t build)
        : major(major)
        , minor(minor)
        , patch(patch)
        , build(build)
    {
    }

    // Fills components from "."-separated pieces in order, skipping empty pieces; each
    // piece is read like std::stoi (which may throw std::invalid_argument or
    // std::out_of_range; the version is then left unchanged). Components the text does not
    // reach keep their values; pieces after the fourth are ignored.
    Version& operator=(const std::string& text);

    // "major.minor.patch.build"
    std::string toString() const;

    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t build = 0;
};

bool operator==(const Version& a, const Version& b);
bool operator!=(const Version& a, const Version& b);
bool operator<(const Version& a, const Version& b);
bool operator>(const Version& a, const Version& b);
bool operator<=(const Version& a, const Version& b);
bool operator>=(const Version& a, const Version& b);
} // namespace OstrelCore
