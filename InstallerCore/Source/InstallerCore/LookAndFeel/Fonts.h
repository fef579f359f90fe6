#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <map>

namespace OnlineInstaller::Core::Laf
{
// The application's typeface table: the four embedded Inter faces, made once per run.
class Fonts
{
public:
    enum class Name : std::int32_t
    {
        Light = 0,
        Regular = 1,
        Medium = 2,
        SemiBold = 3,
    };

    Fonts();

    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    // Look-ups use at(), which throws std::out_of_range for a name without a typeface.
    std::map<Name, const juce::Typeface::Ptr> typefaces;
};
} // namespace OnlineInstaller::Core::Laf
