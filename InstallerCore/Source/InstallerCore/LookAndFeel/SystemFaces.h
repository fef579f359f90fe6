#pragma once

#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace OnlineInstaller::Core::Laf
{
// One face of an installed font file (a collection file holds several).
struct FaceFile
{
    std::string path;
    int index = 0;
};

// The installed fonts, asked for a face that draws a language the embedded faces cannot.
class SystemFaces
{
public:
    virtual ~SystemFaces() = default;
    // The face the desktop's font settings pick for the language (fontconfig's name, "ja",
    // "zh-cn") at a weight on the 100 to 900 scale; nothing when no installed font covers the
    // language.
    virtual std::optional<FaceFile> find(std::string_view language, int weight) = 0;
};

// The machine's fonts, through fontconfig.
std::unique_ptr<SystemFaces> makeSystemFaces();

// A typeface that draws from an installed face, scaled so that its em and baseline sit where
// the embedded Inter faces put theirs: a label keeps its size and line in every script.
// Null when the file cannot be read.
juce::Typeface::Ptr openSystemTypeface(const FaceFile& face);

// The characters of text that the face has no glyph for, each once; line ends are not
// counted. Also for a face in memory (the embedded ones).
juce::String missingCharacters(const FaceFile& face, const juce::String& text);
juce::String missingCharacters(const void* data, std::size_t size, const juce::String& text);
} // namespace OnlineInstaller::Core::Laf
