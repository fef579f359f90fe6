/*
 * Answers SystemFaces with fontconfig and FreeType. FontconfigFaces asks fontconfig for a
 * sans-serif face at the weight and keeps it only if the face covers the language. FreeTypeFace
 * owns a FreeType library and face, opened from a file or from memory, with a Unicode charmap
 * selected. SystemTypeface keeps one FreeTypeFace for its lifetime and turns outlines into juce
 * paths on demand, scaled to Inter's proportions. missingIn checks coverage with the same kind of
 * face.
 */
#include "SystemFaces.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <set>

namespace OnlineInstaller::Core::Laf
{
namespace
{
// The embedded Inter faces' proportions: units per em, and the ascender, over the
// ascender-to-descender height that a juce::Font's height measures.
constexpr float interEmPerHeight = 2816.0f / (2728.0f + 680.0f);
constexpr float interAscent = 2728.0f / (2728.0f + 680.0f);

class FontconfigFaces : public SystemFaces
{
public:
    std::optional<FaceFile> find(std::string_view language, int weight) override
    {
        const std::string lang(language);
        // Fontconfig's match rules call for these steps in order: build the pattern, substitute
        // config and defaults, then match.
        FcPattern* pattern = FcPatternCreate();
        if (pattern == nullptr)
            return std::nullopt;
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang.c_str()));
        // FcWeightFromOpenType converts 400 to fontconfig's own weight scale.
        FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);

        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        // The match is a separate object that the caller owns, so the pattern can go here.
        FcPatternDestroy(pattern);
        if (match == nullptr)
            return std::nullopt;

        // fontconfig always answers with its best face; only one that covers the language
        // will do.
        std::optional<FaceFile> face;
        FcLangSet* languages = nullptr;
        FcChar8* file = nullptr;
        int index = 0;
        // Any answer except FcLangDifferentLang is accepted, so a face that covers the same
        // language for another territory also qualifies.
        if (FcPatternGetLangSet(match, FC_LANG, 0, &languages) == FcResultMatch &&
            FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>(lang.c_str())) !=
                FcLangDifferentLang &&
            FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
        {
            // A pattern without an index means the file's first face.
            if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch)
                index = 0;
            // The file name belongs to match, so it is copied into a std::string before match is
            // destroyed.
            face = FaceFile{reinterpret_cast<const char*>(file), index};
        }
        FcPatternDestroy(match);
        return face;
    }
};

// Each instance starts its own FreeType library, so instances share no FreeType state.
class FreeTypeFace
{
public:
    explicit FreeTypeFace(const FaceFile& file)
    {
        // After a failed start both pointers are null, and get() reports the failure.
        if (FT_Init_FreeType(&library) != 0)
        {
            library = nullptr;
            return;
        }
        if (FT_New_Face(library, file.path.c_str(), file.index, &face) != 0)
            face = nullptr;
        // Keeps the face only with a Unicode charmap, so juce characters can be passed straight to
        // FT_Get_Char_Index.
        selectUnicode();
    }
    FreeTypeFace(const void* data, std::size_t size)
    {
        if (FT_Init_FreeType(&library) != 0)
        {
            library = nullptr;
            return;
        }
        // FreeType reads the bytes in place, so the data must outlive this object.
        if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(data),
                               static_cast<FT_Long>(size), 0, &face) != 0)
            face = nullptr;
        selectUnicode();
    }
    ~FreeTypeFace()
    {
        // Frees the face with it.
        if (library != nullptr)
            FT_Done_FreeType(library);
    }
    FreeTypeFace(const FreeTypeFace&) = delete;
    FreeTypeFace& operator=(const FreeTypeFace&) = delete;

    FT_Face get() const { return face; }

private:
    void selectUnicode()
    {
        if (face != nullptr && FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
        {
            FT_Done_Face(face);
            face = nullptr;
        }
    }

    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

// Collects one glyph's contours into a juce::Path while FreeType walks the outline.
struct OutlineSink
{
    juce::Path path;
    float scale;
    // True while a contour is open; the next moveTo or the end of the outline closes it.
    bool open = false;

    juce::Point<float> at(const FT_Vector* v) const
    {
        // FreeType's y axis points up and juce's points down, hence the sign flip. Example: with
        // 1000 units per em, y 700 becomes about -0.578.
        return {static_cast<float>(v->x) * scale, -static_cast<float>(v->y) * scale};
    }
};

int moveTo(const FT_Vector* to, void* user)
{
    auto& sink = *static_cast<OutlineSink*>(user);
    if (sink.open)
        sink.path.closeSubPath();
    sink.path.startNewSubPath(sink.at(to));
    sink.open = true;
    // A non-zero return would stop FT_Outline_Decompose.
    return 0;
}

int lineTo(const FT_Vector* to, void* user)
{
    auto& sink = *static_cast<OutlineSink*>(user);
    sink.path.lineTo(sink.at(to));
    return 0;
}

// FreeType's conic segments are quadratic Béziers.
int conicTo(const FT_Vector* control, const FT_Vector* to, void* user)
{
    auto& sink = *static_cast<OutlineSink*>(user);
    sink.path.quadraticTo(sink.at(control), sink.at(to));
    return 0;
}

int cubicTo(const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user)
{
    auto& sink = *static_cast<OutlineSink*>(user);
    sink.path.cubicTo(sink.at(control1), sink.at(control2), sink.at(to));
    return 0;
}

// Glyphs are loaded as they are first drawn, like the framework's own typefaces do.
class SystemTypeface : public juce::CustomTypeface
{
public:
    explicit SystemTypeface(std::unique_ptr<FreeTypeFace> faceToUse)
        : face(std::move(faceToUse))
    {
        const auto* ft = face->get();
        // Maps the font's em to Inter's em per unit of height. A 2048-unit em gives 0.826 / 2048
        // per font unit.
        scale = interEmPerHeight / static_cast<float>(ft->units_per_EM);
        // Uses Inter's ascent, not this face's own, so baselines line up with the embedded faces.
        setCharacteristics(juce::String::fromUTF8(ft->family_name),
                           juce::String::fromUTF8(ft->style_name), interAscent, L' ');
    }

protected:
    bool loadGlyphIfPossible(juce::juce_wchar character) override
    {
        auto* ft = face->get();
        // Index 0 means the face has no glyph for the character.
        const auto glyph = FT_Get_Char_Index(ft, static_cast<FT_ULong>(character));
        // No glyph: say so, rather than draw the font's empty box.
        if (glyph == 0)
            return false;
        // Loads unscaled, unhinted outlines in font units, which is what scale converts. A glyph
        // that is not an outline is refused.
        if (FT_Load_Glyph(ft, glyph,
                          FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM |
                              FT_LOAD_NO_HINTING) != 0 ||
            ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
            return false;

        OutlineSink sink{{}, scale};
        // Zero shift and zero delta pass coordinates through unchanged.
        const FT_Outline_Funcs funcs{moveTo, lineTo, conicTo, cubicTo, 0, 0};
        if (FT_Outline_Decompose(&ft->glyph->outline, &funcs, &sink) != 0)
            return false;
        // moveTo only closes the contour before it, so the last one is closed here.
        if (sink.open)
            sink.path.closeSubPath();
        // The advance goes through the same scale as the outline.
        addGlyph(character, sink.path, static_cast<float>(ft->glyph->metrics.horiAdvance) * scale);
        return true;
    }

private:
    std::unique_ptr<FreeTypeFace> face;
    float scale = 1.0f;
};

juce::String missingIn(FT_Face face, const juce::String& text)
{
    // A face that could not be opened counts as covering nothing, so the text comes back
    // unchanged.
    if (face == nullptr)
        return text;
    std::set<juce::juce_wchar> seen;
    juce::String missing;
    for (auto p = text.getCharPointer(); !p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Each character is checked once: "aab\n" checks only 'a' and 'b'.
        if (c == '\n' || c == '\r' || !seen.insert(c).second)
            continue;
        if (FT_Get_Char_Index(face, static_cast<FT_ULong>(c)) == 0)
            missing += juce::String::charToString(c);
    }
    return missing;
}
} // namespace

std::unique_ptr<SystemFaces> makeSystemFaces()
{
    return std::make_unique<FontconfigFaces>();
}

juce::Typeface::Ptr openSystemTypeface(const FaceFile& file)
{
    auto face = std::make_unique<FreeTypeFace>(file);
    // Bitmap-only faces are refused, since glyphs are drawn from outlines.
    if (face->get() == nullptr || (face->get()->face_flags & FT_FACE_FLAG_SCALABLE) == 0)
        return nullptr;
    // The typeface takes ownership of the FreeType face and keeps it open for as long as the
    // reference-counted typeface lives.
    return juce::Typeface::Ptr(new SystemTypeface(std::move(face)));
}

juce::String missingCharacters(const FaceFile& file, const juce::String& text)
{
    // This face exists only for the check and is freed when the function returns.
    const FreeTypeFace face(file);
    return missingIn(face.get(), text);
}

juce::String missingCharacters(const void* data, std::size_t size, const juce::String& text)
{
    const FreeTypeFace face(data, size);
    return missingIn(face.get(), text);
}
} // namespace OnlineInstaller::Core::Laf
