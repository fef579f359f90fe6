// The sentence the failure screen shows for each cause, and the causes exceptions carry.

#include <InstallerCore/FailureMessage.h>

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <stdexcept>

namespace
{
using OnlineInstaller::Core::FailureCause;
using OnlineInstaller::Core::FailureKind;
using OnlineInstaller::Core::failureMessage;
using OnlineInstaller::Core::SizeRounding;
using OnlineInstaller::Core::sizeText;

// Sizes are built from 1024-based units, while the sentences write MB and GB.
constexpr std::int64_t MiB = 1024 * 1024;
constexpr std::int64_t GiB = 1024 * MiB;

// The cause is an aggregate ordered as kind, HTTP status, bytes needed and bytes free, which is
// how the diskSpace rows fill it.
struct SentenceCase
{
    const char* name;
    FailureCause cause;
    const char* sentence;
};

void PrintTo(const SentenceCase& c, std::ostream* out)
{
    *out << c.name;
}

class Sentences : public ::testing::TestWithParam<SentenceCase>
{
};

TEST_P(Sentences, NameTheCause)
{
    EXPECT_EQ(failureMessage(GetParam().cause), juce::String(GetParam().sentence));
}

// Needed space rounds up: 1288 MiB is about 1.26 GiB and reads 1.3 GB. A -1 amount counts as
// unknown and drops its half of the sentence, and with both amounts unknown a general sentence is
// used. Status 0 likewise drops the number.
INSTANTIATE_TEST_SUITE_P(
    Causes, Sentences,
    ::testing::Values(
        SentenceCase{"other",
                     {FailureKind::other},
                     "Something unexpected went wrong; the log has the details."},
        SentenceCase{"noConnection",
                     {FailureKind::noConnection},
                     "No connection to the update server. Check your internet connection."},
        SentenceCase{"interrupted",
                     {FailureKind::interrupted},
                     "The download kept breaking off. Check your internet connection."},
        SentenceCase{"untrustedCertificate",
                     {FailureKind::untrustedCertificate},
                     "The server's certificate is not trusted. A network filter may be "
                     "intercepting secure connections."},
        SentenceCase{"httpStatus404",
                     {FailureKind::httpStatus, 404},
                     "The update server answered with error 404."},
        SentenceCase{"httpStatus503",
                     {FailureKind::httpStatus, 503},
                     "The update server answered with error 503."},
        SentenceCase{"httpStatusUnknown",
                     {FailureKind::httpStatus, 0},
                     "The update server answered with an error."},
        SentenceCase{"webPage",
                     {FailureKind::webPage},
                     "A web page arrived instead of the installer, perhaps a network's sign-in "
                     "page."},
        SentenceCase{"tooLarge",
                     {FailureKind::tooLarge},
                     "The download was larger than expected and was stopped."},
        SentenceCase{"diskSpace",
                     {FailureKind::diskSpace, 0, 1288 * MiB, 300 * MiB},
                     "Not enough disk space: 1.3 GB needed, 300 MB free."},
        SentenceCase{"diskSpaceNeededOnly",
                     {FailureKind::diskSpace, 0, 24 * MiB + 1, -1},
                     "Not enough disk space: 25 MB needed."},
        SentenceCase{"diskSpaceFreeOnly",
                     {FailureKind::diskSpace, 0, -1, 3 * GiB},
                     "Not enough disk space: only 3.0 GB free."},
        SentenceCase{"diskSpaceUnknown",
                     {FailureKind::diskSpace},
                     "Not enough disk space for the installer."},
        SentenceCase{"cacheNotWritable",
                     {FailureKind::cacheNotWritable},
                     "The installer cannot be saved: its download folder is not writable."},
        SentenceCase{"proxyLogin", {FailureKind::proxyLogin}, "The proxy server asks for a login."},
        SentenceCase{"damagedArchive",
                     {FailureKind::damagedArchive},
                     "The downloaded installer is damaged."},
        SentenceCase{"unpackFolder",
                     {FailureKind::unpackFolder},
                     "The folder to unpack the installer into cannot be prepared."},
        SentenceCase{
            "badSignature", {FailureKind::badSignature}, "The installer's signature is not valid."},
        SentenceCase{"installerTooOld",
                     {FailureKind::installerTooOld},
                     "The downloaded installer is too old to be used."},
        SentenceCase{
            "launchFailed", {FailureKind::launchFailed}, "The installer could not be started."},
        SentenceCase{"outOfMemory",
                     {FailureKind::outOfMemory},
                     "There was not enough memory. Close other programs and try again."}),
    [](const ::testing::TestParamInfo<SentenceCase>& info) { return info.param.name; });

// The loop walks the enum by integer from other to outOfMemory, so it relies on the kinds being
// contiguous with those two at the ends. Each sentence must end with a period and differ from
// every other.
TEST(FailureMessage, EveryKindHasASentenceOfItsOwn)
{
    std::set<juce::String> seen;
    for (int kind = static_cast<int>(FailureKind::other);
         kind <= static_cast<int>(FailureKind::outOfMemory); ++kind)
    {
        const auto sentence = failureMessage({static_cast<FailureKind>(kind)});
        EXPECT_TRUE(sentence.endsWith(".")) << kind;
        EXPECT_TRUE(seen.insert(sentence).second) << "shared sentence: " << sentence;
    }
}

TEST(FailureMessage, SentencesPassThroughTheTranslationWithNumbersFilledInAfterwards)
{
    // The key holds the <status> placeholder, so the sentence is translated before the number
    // replaces it, and one key serves every status. The mappings object passes to JUCE, and
    // clearing the mappings at the end returns later tests to English.
    juce::LocalisedStrings::setCurrentMappings(new juce::LocalisedStrings(
        "language: Test\n"
        "\"The update server answered with error <status>.\" = \"Serverfehler <status>.\"\n"
        "\"The installer's signature is not valid.\" = \"Signatur ungueltig.\"\n",
        false));
    EXPECT_EQ(failureMessage({FailureKind::httpStatus, 404}), "Serverfehler 404.");
    EXPECT_EQ(failureMessage({FailureKind::badSignature}), "Signatur ungueltig.");
    juce::LocalisedStrings::setCurrentMappings(nullptr);
}

struct SizeCase
{
    std::int64_t bytes;
    SizeRounding rounding;
    const char* text;
};

class Sizes : public ::testing::TestWithParam<SizeCase>
{
};

TEST_P(Sizes, MegabytesBelowAGigabyteThenGigabytes)
{
    EXPECT_EQ(sizeText(GetParam().bytes, GetParam().rounding), juce::String(GetParam().text));
}

// Sizes below one GiB are shown in whole megabytes, and from one GiB on in gigabytes with one
// decimal and no larger unit, so 1536 GiB reads 1536.0 GB. One byte rounds up to 1 MB and down to
// 0 MB, and -1, an unknown size, gives empty text.
INSTANTIATE_TEST_SUITE_P(
    Values, Sizes,
    ::testing::Values(
        SizeCase{0, SizeRounding::up, "0 MB"}, SizeCase{1, SizeRounding::up, "1 MB"},
        SizeCase{1, SizeRounding::down, "0 MB"}, SizeCase{300 * MiB, SizeRounding::down, "300 MB"},
        SizeCase{300 * MiB + 1, SizeRounding::up, "301 MB"},
        // Needed rounds up, free rounds down: a shortfall never reads as enough.
        SizeCase{GiB - 1, SizeRounding::up, "1.0 GB"},
        SizeCase{GiB - 1, SizeRounding::down, "1023 MB"}, SizeCase{GiB, SizeRounding::up, "1.0 GB"},
        SizeCase{GiB + GiB / 4, SizeRounding::up, "1.3 GB"},
        SizeCase{GiB + GiB / 4, SizeRounding::down, "1.2 GB"},
        SizeCase{1536 * GiB, SizeRounding::down, "1536.0 GB"}, SizeCase{-1, SizeRounding::up, ""}));

// failureCauseOf finds the FlowError's cause through a plain std::exception reference, so the
// check is made at run time. A Kestrova::CException or std::runtime_error yields other.
TEST(FailureCauseOf, FlowErrorsKnowTheirCauseOtherExceptionsAreOther)
{
    using OnlineInstaller::Core::failureCauseOf;
    using OnlineInstaller::Core::FlowError;
    const FlowError known("download failed: 404", {FailureKind::httpStatus, 404});
    const std::exception& asException = known;
    EXPECT_EQ(failureCauseOf(asException).kind, FailureKind::httpStatus);
    EXPECT_EQ(failureCauseOf(asException).httpStatus, 404);
    EXPECT_STREQ(asException.what(), "download failed: 404");

    EXPECT_EQ(failureCauseOf(Kestrova::CException("plain", Kestrova::kErrorCode)).kind,
              FailureKind::other);
    EXPECT_EQ(failureCauseOf(std::runtime_error("plain")).kind, FailureKind::other);
}
} // namespace
