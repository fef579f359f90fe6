#include "Drawables.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace OnlineInstaller::Core
{
namespace svg
{
// Generated at build time from resources/logo/halviumOstrelLogo.svg.
extern const char halviumOstrelLogo[];
} // namespace svg

namespace
{
std::size_t countOccurrences(std::string_view text, std::string_view what)
{
    std::size_t count = 0;
    for (auto pos = text.find(what); pos != std::string_view::npos;
         pos = text.find(what, pos + what.size()))
        ++count;
    return count;
}

// Writes svg into buffer with every "%1$s" replaced by value and every "%%" by "%", cut
// short to leave the buffer's last character NUL. This is the printf expansion of the
// template with one argument, done by hand so that a stray conversion in the text is
// copied as it stands instead of reading arguments that were never passed.
void expandTemplate(std::string_view svg, std::string_view value, std::vector<char>& buffer)
{
    std::string out;
    out.reserve(buffer.size());
    for (std::size_t i = 0; i < svg.size() && svg[i] != '\0';)
    {
        if (svg.compare(i, 4, "%1$s") == 0)
        {
            out += value;
            i += 4;
        }
        else if (svg.compare(i, 2, "%%") == 0)
        {
            out += '%';
            i += 2;
        }
        else
            out += svg[i++];
    }
    const auto length = std::min(out.size(), buffer.size() - 1);
    std::copy_n(out.data(), length, buffer.data());
    buffer[length] = '\0';
}
} // namespace

juce::Drawable* Drawables::getDrawableFromSvg(std::string key, std::string_view svg, int width,
                                              int height, const juce::Colour* colour)
{
    const std::string colourText =
        colour != nullptr ? colour->toDisplayString(false).toStdString() : std::string();
    const std::string cacheKey = std::move(key) + colourText;

    if (const auto it = cache.find(cacheKey); it != cache.end())
        return it->second.get();

    // Each four-character placeholder gets room for the six hex digits.
    const std::size_t placeholders = countOccurrences(svg, "%1$s") + countOccurrences(svg, "%2$s");
    std::vector<char> expanded(svg.size() + 2 * placeholders + 1, '\0');
    expandTemplate(svg, colourText, expanded);

    const auto xml = juce::XmlDocument::parse(juce::String::fromUTF8(expanded.data()));
    if (xml == nullptr)
        return nullptr;
    auto drawable = juce::Drawable::createFromSVG(*xml);
    if (drawable == nullptr)
        return nullptr;

    auto* result = drawable.get();
    cache.emplace(cacheKey, std::move(drawable));
    if (width >= 1 && height >= 1)
        result->setBounds(0, 0, width, height);
    return result;
}

juce::Drawable* Drawables::halviumOstrelLogo()
{
    return getDrawableFromSvg("halviumOstrelLogo", svg::halviumOstrelLogo, 188, 32, nullptr);
}
} // namespace OnlineInstaller::Core
