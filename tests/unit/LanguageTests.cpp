// The window's language: which one the locale variables choose, the translation files
// against the texts the program passes through juce::translate, the glyphs they need, and
// numbers written with the language's decimal separator.

#include <DownloadView.h>

#include <InstallerCore/FailureMessage.h>
#include <InstallerCore/Localisation/Language.h>
#include <InstallerCore/Localisation/Translations.h>
#include <InstallerCore/LookAndFeel/LanguageFonts.h>
#include <InstallerCore/LookAndFeel/SystemFaces.h>
#include <InstallerCore/Resources.h>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using OnlineInstaller::Core::english;
using OnlineInstaller::Core::FailureCause;
using OnlineInstaller::Core::FailureKind;
using OnlineInstaller::Core::Language;
using OnlineInstaller::Core::translatedLanguages;
using OnlineInstaller::Core::useLanguage;

// 1,048,576 bytes; the byte counts in the cases below are written in these units.
constexpr std::int64_t MiB = 1024 * 1024;

const Language& language(const std::string& code)
{
    // Linear search over the translated languages. An unknown code silently yields English, so a
    // mistyped code makes a case test English.
    for (const auto& candidate : translatedLanguages())
        if (candidate.code == code)
            return candidate;
    return english();
}

// Switches the window's language for one test and back to English after it.
class InLanguage
{
public:
    // Both the constructor and the destructor call useLanguage, so the switch lasts exactly for
    // the scope; copying is deleted so the reset happens once per switch.
    explicit InLanguage(const Language& language) { useLanguage(language); }
    ~InLanguage() { useLanguage(english()); }
    InLanguage(const InLanguage&) = delete;
    InLanguage& operator=(const InLanguage&) = delete;
};

struct LocaleCase
{
    const char* name;
    std::map<std::string, std::string> environment;
    const char* chosen; // the translation's code; "" for English
};

void PrintTo(const LocaleCase& c, std::ostream* out)
{
    *out << c.name;
}

class LocaleVariables : public ::testing::TestWithParam<LocaleCase>
{
};

TEST_P(LocaleVariables, ChooseTheLanguage)
{
    const auto& environment = GetParam().environment;
    // chooseLanguage reads variables only through this lookup, so each case supplies its own
    // environment; an absent name returns nullptr, as getenv would.
    const auto& chosen = OnlineInstaller::Core::chooseLanguage(
        [&environment](const char* name) -> const char*
        {
            const auto found = environment.find(name);
            return found == environment.end() ? nullptr : found->second.c_str();
        });
    // English has the empty code, which matches the "" expectations.
    EXPECT_EQ(chosen.code, GetParam().chosen);
}

// The cases fix the order the chooser follows. LANGUAGE's colon list comes first, taking its first
// known entry, unless the locale is plain C or POSIX. Then LC_ALL or LC_MESSAGES comes before
// LANG, and the first non-empty one decides even when it is unknown. Codeset and @modifier are
// dropped. A territory without its own translation falls back to its language's, as pt_PT to pt_BR
// and zh_SG to zh_CN.
INSTANTIATE_TEST_SUITE_P(
    Environments, LocaleVariables,
    ::testing::Values(
        LocaleCase{"nothingSet", {}, ""}, LocaleCase{"langC", {{"LANG", "C"}}, ""},
        LocaleCase{"langPosix", {{"LANG", "POSIX"}}, ""},
        LocaleCase{"langCUtf8", {{"LANG", "C.UTF-8"}}, ""},
        LocaleCase{"langEnglish", {{"LANG", "en_US.UTF-8"}}, ""},
        LocaleCase{"langGerman", {{"LANG", "de_DE.UTF-8"}}, "de"},
        LocaleCase{"langWithModifier", {{"LANG", "fr_BE.UTF-8@euro"}}, "fr"},
        LocaleCase{"portugalFallsBackToPortuguese", {{"LANG", "pt_PT.UTF-8"}}, "pt_BR"},
        LocaleCase{"brazil", {{"LANG", "pt_BR.UTF-8"}}, "pt_BR"},
        LocaleCase{"languageOnly", {{"LANG", "ja"}}, "ja"},
        LocaleCase{"otherChineseTerritory", {{"LANG", "zh_SG.UTF-8"}}, "zh_CN"},
        LocaleCase{"unknownLanguage", {{"LANG", "xx_YY.UTF-8"}}, ""},
        LocaleCase{"lcAllBeforeLang", {{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "ru"},
        LocaleCase{"lcMessagesBeforeLang",
                   {{"LC_MESSAGES", "ko_KR.UTF-8"}, {"LANG", "de_DE.UTF-8"}},
                   "ko"},
        LocaleCase{"emptyLcAllIsUnset", {{"LC_ALL", ""}, {"LC_MESSAGES", "pl_PL.UTF-8"}}, "pl"},
        // gettext takes the first variable set as the locale, known or not.
        LocaleCase{"unknownLcAllHidesLang", {{"LC_ALL", "xx_YY"}, {"LANG", "de_DE.UTF-8"}}, ""},
        LocaleCase{"languageListFirst", {{"LANGUAGE", "xx:de"}, {"LANG", "en_US.UTF-8"}}, "de"},
        LocaleCase{"languageListWithoutLocale", {{"LANGUAGE", "xx:de"}}, "de"},
        LocaleCase{"languageListInOrder", {{"LANGUAGE", "it:de"}, {"LANG", "de_DE.UTF-8"}}, "it"},
        LocaleCase{"englishInTheList", {{"LANGUAGE", "en:de"}, {"LANG", "de_DE.UTF-8"}}, ""},
        LocaleCase{"languageListVariants", {{"LANGUAGE", "pt_PT:fr"}}, "pt_BR"},
        LocaleCase{"nothingKnownInTheList", {{"LANGUAGE", "xx:yy"}, {"LANG", "es_ES.UTF-8"}}, "es"},
        LocaleCase{"emptyLanguageList", {{"LANGUAGE", ""}, {"LANG", "zh_CN.UTF-8"}}, "zh_CN"},
        LocaleCase{"plainCIgnoresTheList", {{"LANGUAGE", "de"}, {"LC_ALL", "C"}}, ""},
        LocaleCase{"cUtf8KeepsTheList", {{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}}, "de"}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return info.param.name; });

// Every text the program's sources hand to the translation: the string literals inside
// juce::translate(...), TRANS(...) and NEEDS_TRANS(...), adjacent literals joined.
std::set<std::string> scanTextsToTranslate()
{
    // Group 1 captures one or more adjacent literals that make up the whole argument, so TRANS("a"
    // "b") captures both literals, which are later joined to ab. A call whose argument holds
    // anything but literals, such as a variable, is not matched. The literal pattern skips escaped
    // characters, so an escaped quote does not end it.
    static const std::regex call(
        R"re(\b(?:translate|NEEDS_TRANS|TRANS)\s*\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\))re");
    static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    std::set<std::string> texts;
    // Only these two trees under OSTREL_SOURCE_DIR are scanned, and only the .cpp and .h files in
    // them.
    for (const char* folder : {"Bootstrapper/Source", "InstallerCore/Source"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(
                 std::filesystem::path(OSTREL_SOURCE_DIR) / folder))
        {
            const auto extension = entry.path().extension();
            if (extension != ".cpp" && extension != ".h")
                continue;
            std::ifstream in(entry.path());
            std::stringstream source;
            source << in.rdbuf();
            const auto code = source.str();
            for (std::sregex_iterator it(code.begin(), code.end(), call), end; it != end; ++it)
            {
                std::string text;
                const std::string literals = (*it)[1];
                // The default-constructed end from the outer loop also ends this inner iteration,
                // since every default sregex_iterator is the end iterator.
                for (std::sregex_iterator part(literals.begin(), literals.end(), literal);
                     part != end; ++part)
                    text += (*part)[1];
                // Only escaped quotes are unescaped, so the key matches the text as written in the
                // translation file; other escapes stay as backslash sequences.
                texts.insert(juce::String(text).replace("\\\"", "\"").toStdString());
            }
        }
    return texts;
}

// Scanned once per test program.
const std::set<std::string>& textsToTranslate()
{
    // A function-local static: the source tree is walked on the first call only, and every later
    // test shares the set.
    static const std::set<std::string> texts = scanTextsToTranslate();
    return texts;
}

std::set<std::string> placeholders(const juce::String& text)
{
    // Placeholders are lowercase words in angle brackets, such as <percent> and <size>. They are
    // collected as a set, so their order and repeats in a translation do not matter.
    static const std::regex tag("<[a-z]+>");
    const auto s = text.toStdString();
    std::set<std::string> found;
    for (std::sregex_iterator it(s.begin(), s.end(), tag), end; it != end; ++it)
        found.insert(it->str());
    return found;
}

TEST(TranslatedTexts, AreFoundInTheSources)
{
    const auto& texts = textsToTranslate();
    // Written as one literal, through a variable and split over lines in the sources.
    const char* splitInTheSource = "The server's certificate is not trusted. A network filter "
                                   "may be intercepting secure connections.";
    // Each known text must appear exactly once among the scanned texts; the last one reaches the
    // scanner as two adjacent literals.
    for (const char* known :
         {"Preparing installer...", "Failed...", "Try again", "Show log", "Downloaded 0% of ?? MB",
          "Downloaded <percent>% of <total>MB", "<size> GB", splitInTheSource})
        EXPECT_EQ(texts.count(known), 1u) << known;
}

class TranslationFile : public ::testing::TestWithParam<Language>
{
};

TEST_P(TranslationFile, HoldsEveryTextWithItsPlaceholdersAndNothingElse)
{
    const auto file = OnlineInstaller::Core::translationFile(GetParam());
    ASSERT_TRUE(file.isNotEmpty());
    // The false argument keeps key lookup case-sensitive.
    const juce::LocalisedStrings strings(file, false);
    // The file's language line must name the language by its englishName.
    EXPECT_EQ(strings.getLanguageName().toStdString(), GetParam().englishName);
    const auto& mappings = strings.getMappings();

    const auto& texts = textsToTranslate();
    for (const auto& text : texts)
    {
        ASSERT_TRUE(mappings.containsKey(juce::String(text))) << "not translated: " << text;
        const auto translated = mappings[juce::String(text)];
        EXPECT_TRUE(translated.trim().isNotEmpty()) << text;
        // Each translation must be non-blank and keep exactly the original's set of placeholders,
        // so a placeholder such as <percent> cannot be dropped or misspelt.
        EXPECT_EQ(placeholders(translated), placeholders(text)) << text << " -> " << translated;
    }
    // The reverse check: a key the sources no longer pass to the translation fails the test.
    for (const auto& key : mappings.getAllKeys())
        EXPECT_EQ(texts.count(key.toStdString()), 1u) << "no longer used: " << key;
}

TEST_P(TranslationFile, EveryCharacterHasAGlyphWhereItIsDrawn)
{
    const auto texts = OnlineInstaller::Core::textsToDraw(GetParam());
    // Languages that need a system font are checked against the installed face found for their
    // fontconfig language at weight 400. The others are checked against all four embedded weights.
    if (GetParam().needsSystemFont())
    {
        // The font the package recommends; the program itself falls back to English
        // without it.
        auto faces = OnlineInstaller::Core::Laf::makeSystemFaces();
        const auto face = faces->find(GetParam().fontconfigLanguage, 400);
        ASSERT_TRUE(face.has_value()) << "no installed font for " << GetParam().fontconfigLanguage
                                      << " (scripts/setup.sh installs fonts-noto-cjk)";
        // missingCharacters returns the characters the face cannot draw, so an empty string means
        // full coverage.
        EXPECT_EQ(OnlineInstaller::Core::Laf::missingCharacters(*face, texts), "") << face->path;
        return;
    }
    namespace Embedded = InstallerCore::Resources::Fonts;
    const std::pair<const unsigned char*, std::size_t> faces[] = {
        {Embedded::Inter_Light_300_ttf::bytes, Embedded::Inter_Light_300_ttf::bytesSize},
        {Embedded::Inter_Regular_400_ttf::bytes, Embedded::Inter_Regular_400_ttf::bytesSize},
        {Embedded::Inter_Medium_500_ttf::bytes, Embedded::Inter_Medium_500_ttf::bytesSize},
        {Embedded::Inter_SemiBold_600_ttf::bytes, Embedded::Inter_SemiBold_600_ttf::bytesSize},
    };
    for (const auto& [bytes, size] : faces)
        EXPECT_EQ(OnlineInstaller::Core::Laf::missingCharacters(bytes, size - 1, texts), "");
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslationFile, ::testing::ValuesIn(translatedLanguages()),
                         [](const ::testing::TestParamInfo<Language>& info)
                         { return std::string(info.param.code); });

TEST(TranslationFile, NoneForEnglish)
{
    EXPECT_TRUE(OnlineInstaller::Core::translationFile(english()).isEmpty());
    // German is switched on first so that the switch back to English has a translation to undo;
    // translate must then return the text unchanged.
    InLanguage german(language("de"));
    useLanguage(english());
    EXPECT_EQ(juce::translate("Try again"), "Try again");
}

// Installed fonts stand in for the embedded faces only where they draw every character.
class FixedFaces : public OnlineInstaller::Core::Laf::SystemFaces
{
public:
    // Stands in for the installed fonts: every find returns the one face given, and each query's
    // language and weight are recorded in asked.
    explicit FixedFaces(std::optional<OnlineInstaller::Core::Laf::FaceFile> faceToGive)
        : face(std::move(faceToGive))
    {
    }
    std::optional<OnlineInstaller::Core::Laf::FaceFile> find(std::string_view language,
                                                             int weight) override
    {
        asked.emplace_back(std::string(language), weight);
        return face;
    }
    std::optional<OnlineInstaller::Core::Laf::FaceFile> face;
    std::vector<std::pair<std::string, int>> asked;
};

TEST(InstalledFonts, NoneThatCoversTheLanguage)
{
    FixedFaces none(std::nullopt);
    std::string whyNot;
    // With no face at all, the result is null and whyNot names the language code.
    EXPECT_EQ(OnlineInstaller::Core::Laf::installedFontsFor(language("ja"), none, "テスト", whyNot),
              nullptr);
    EXPECT_EQ(whyNot, "no installed font covers ja");
}

TEST(InstalledFonts, AFaceWithoutTheScriptIsRefused)
{
    const auto latinOnly =
        (std::filesystem::path(OSTREL_SOURCE_DIR) / "resources/fonts/Inter-Regular_400.ttf")
            .string();
    // A Latin-only face is offered for Korean, whose texts need other glyphs, so it is refused and
    // whyNot names a missing glyph.
    FixedFaces latin(OnlineInstaller::Core::Laf::FaceFile{latinOnly, 0});
    std::string whyNot;
    EXPECT_EQ(
        OnlineInstaller::Core::Laf::installedFontsFor(
            language("ko"), latin, OnlineInstaller::Core::textsToDraw(language("ko")), whyNot),
        nullptr);
    EXPECT_NE(whyNot.find("has no glyph for"), std::string::npos) << whyNot;
}

TEST(InstalledFonts, OneFaceServesEveryWeightItIsPickedFor)
{
    const auto file =
        (std::filesystem::path(OSTREL_SOURCE_DIR) / "resources/fonts/Inter-Regular_400.ttf")
            .string();
    FixedFaces one(OnlineInstaller::Core::Laf::FaceFile{file, 0});
    std::string whyNot;
    // The text "Abc" is all Latin, so the single face passes for Japanese at every weight.
    const auto fonts =
        OnlineInstaller::Core::Laf::installedFontsFor(language("ja"), one, "Abc", whyNot);
    ASSERT_NE(fonts, nullptr) << whyNot;
    using Name = OnlineInstaller::Core::Laf::Fonts::Name;
    // Four weights are asked for, 300, 400, 500 and 600 in that order, and each maps to a typeface
    // made from the same file, so the Light and SemiBold entries are equal.
    EXPECT_EQ(fonts->typefaces.size(), 4u);
    EXPECT_EQ(fonts->typefaces.at(Name::Light), fonts->typefaces.at(Name::SemiBold));
    const std::vector<std::pair<std::string, int>> weights{
        {"ja", 300}, {"ja", 400}, {"ja", 500}, {"ja", 600}};
    EXPECT_EQ(one.asked, weights);
}

struct NumberCase
{
    const char* code;
    std::int64_t received;
    // received and total are byte counts; a negative total marks an unknown size, named NoTotal in
    // the test names.
    std::int64_t total;
    const char* progress;
};

void PrintTo(const NumberCase& c, std::ostream* out)
{
    *out << c.code << " " << c.received << "/" << c.total;
}

class ProgressLine : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(ProgressLine, UsesTheLanguagesWordsAndDecimalSeparator)
{
    InLanguage chosen(language(GetParam().code));
    // progressText runs inside the InLanguage scope, so the words and the decimal separator come
    // from the case's language.
    EXPECT_EQ(DownloadView::progressText(GetParam().received, GetParam().total),
              juce::String::fromUTF8(GetParam().progress));
}

// Worked example: 61234567 of 123456789 bytes is 49.6 %, which is shown as 49, cut rather than
// rounded. 123456789 / 1048576 = 117.74, shown to one decimal as 117.7. With a total of -1 only
// the received 3.5 MiB appears. 1024 MiB stays in megabytes as 1024,0.
INSTANTIATE_TEST_SUITE_P(
    Languages, ProgressLine,
    ::testing::Values(NumberCase{"", 61234567, 123456789, "Downloaded 49% of 117.7MB"},
                      NumberCase{"", 3 * MiB + MiB / 2, -1, "Downloaded 3.5MB"},
                      NumberCase{"de", 61234567, 123456789, "49 % von 117,7 MB heruntergeladen"},
                      NumberCase{"de", 3 * MiB + MiB / 2, -1, "3,5 MB heruntergeladen"},
                      NumberCase{"fr", 1024 * MiB, 1024 * MiB,
                                 "T\u00e9l\u00e9chargement\u00a0: 100\u00a0% de 1024,0\u00a0Mo"},
                      NumberCase{"ru", 0, 50 * MiB,
                                 "\u0417\u0430\u0433\u0440\u0443\u0436\u0435\u043d\u043e 0% "
                                 "\u0438\u0437 50,0\u00a0\u041c\u0411"},
                      NumberCase{"ja", 26214400, 52428800,
                                 "\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9\u6e08\u307f 50%"
                                 "\uff08\u5168 50.0 MB\uff09"}),
    [](const ::testing::TestParamInfo<NumberCase>& info)
    {
        // Names read like enNoTotal1 or de2; the index keeps names unique when the code and the
        // total kind repeat.
        return std::string(*info.param.code != '\0' ? info.param.code : "en") +
               (info.param.total < 0 ? "NoTotal" : "") + std::to_string(info.index);
    });

TEST(DiskSpaceSentence, UsesTheLanguagesSeparatorAndUnits)
{
    // 1288 MiB needed is 1288 / 1024 = 1.26 GiB, written as 1.3 GB or 1,3 Go, while 300 MiB free
    // stays in megabytes.
    const FailureCause cause{FailureKind::diskSpace, 0, 1288 * MiB, 300 * MiB};
    {
        // Each language lives in its own block, so its destructor restores English before the next
        // block starts.
        InLanguage french(language("fr"));
        EXPECT_EQ(OnlineInstaller::Core::failureMessage(cause),
                  juce::String::fromUTF8("Espace disque insuffisant\u00a0: 1,3\u00a0Go "
                                         "n\u00e9cessaires, 300\u00a0Mo disponibles."));
    }
    {
        InLanguage korean(language("ko"));
        EXPECT_EQ(OnlineInstaller::Core::failureMessage(cause),
                  juce::String::fromUTF8("\ub514\uc2a4\ud06c \uacf5\uac04\uc774 \ubd80\uc871"
                                         "\ud569\ub2c8\ub2e4(\ud544\uc694: 1.3 GB, \uc5ec\uc720: "
                                         "300 MB)."));
    }
    // Outside both blocks the language is English again, with a point as the decimal separator.
    EXPECT_EQ(OnlineInstaller::Core::failureMessage(cause),
              "Not enough disk space: 1.3 GB needed, 300 MB free.");
}
} // namespace
