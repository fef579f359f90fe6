#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace OnlineInstaller::Core
{
// Vector drawables made from SVG text compiled into the program. Every drawable made is
// kept until this object dies, so the pointers handed out stay valid that long.
class Drawables
{
public:
    Drawables() = default;
    Drawables(const Drawables&) = delete;
    Drawables& operator=(const Drawables&) = delete;

    // The drawable for key and colour, made from svg on first request. svg may hold "%1$s"
    // where the colour's RRGGBB text goes (empty without a colour) and must be
    // NUL-terminated right after its last character. width and height (both at least 1)
    // size a newly made drawable; otherwise it keeps the SVG's own bounds. Null when the text
    // yields no drawable; nothing is cached then.
    juce::Drawable* getDrawableFromSvg(std::string key, std::string_view svg, int width, int height,
                                       const juce::Colour* colour);

    // The product logo, 188 by 32.
    juce::Drawable* halviumOstrelLogo();

    std::map<std::string, std::unique_ptr<juce::Drawable>> cache;
};
} // namespace OnlineInstaller::Core
