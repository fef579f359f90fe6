#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <map>

namespace OnlineInstaller::Core::Laf
{
// The application's typeface table: the four embedded Inter faces, made once per run (or
// installed faces where the window's language needs them).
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
    // A table whose four names draw with the given faces instead, for a language whose script
    // the embedded faces lack.
    explicit Fonts(const std::map<Name, juce::Typeface::Ptr>& faces);

    Fonts(const Fonts&) = delete;
    Fonts& operator=(const Fonts&) = delete;

    // Look-ups use at(), which throws std::out_of_range for a name without a typeface.
    std::map<Name, const juce::Typeface::Ptr> typefaces;
};
} // namespace OnlineInstaller::Core::Laf
