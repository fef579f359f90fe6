/*
 * Checks the printf-style message builder in Kestrova::Log, the CException that carries a message
 * and a numeric code, and fmt formatting of any std::exception. Exceptions are rendered as "Caught
 * exception: " followed by their what() text. The CException test builds its message with
 * formatStringMessage, so it exercises both pieces together.
 */
#include <Kestrova/CException.h>
#include <Kestrova/ExceptionFormat.h>
#include <Kestrova/Log.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{
TEST(FormatStringMessage, FormatsLikePrintf)
{
    EXPECT_EQ(
        Kestrova::Log::formatStringMessage("Could not retrieve home directory for user %d", 501),
        "Could not retrieve home directory for user 501");
    // Casting -60031 to a 32-bit unsigned wraps it to 4294967296 - 60031 = 4294907265, and that is
    // the value %u must print.
    EXPECT_EQ(Kestrova::Log::formatStringMessage("increased privelege launch error %u",
                                                 static_cast<unsigned>(-60031)),
              "increased privelege launch error 4294907265");
    // A 5001-character result checks that long output comes back whole rather than cut short.
    const std::string longText(5000, 'x');
    EXPECT_EQ(Kestrova::Log::formatStringMessage("%s!", longText.c_str()), longText + "!");
}

TEST(FormatStringMessage, EmptyResultIsReportedWithTheFormat)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    EXPECT_EQ(Kestrova::Log::formatStringMessage(""), "string format error: ");
#pragma GCC diagnostic pop
    // With "%s" and an empty argument the result is again empty, so the format "%s" itself is
    // appended to the error text.
    EXPECT_EQ(Kestrova::Log::formatStringMessage("%s", ""), "string format error: %s");
}

TEST(CException, CarriesMessageAndCode)
{
    try
    {
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("installer unzip failed with status code %d", 9),
            Kestrova::kErrorCode);
    }
    catch (const std::exception& e)
    {
        EXPECT_STREQ(e.what(), "installer unzip failed with status code 9");
        // The dynamic_cast throws std::bad_cast if what was caught is not a CException; the test
        // expects kErrorCode to read back as 3.
        EXPECT_EQ(dynamic_cast<const Kestrova::CException&>(e).getCode(), 3);
    }
}

struct ExceptionFormatCase
{
    std::string rendered;
    std::string expected;
};

class ExceptionFormat : public ::testing::TestWithParam<ExceptionFormatCase>
{
};

TEST_P(ExceptionFormat, PrefixesEveryExceptionArgument)
{
    EXPECT_EQ(GetParam().rendered, GetParam().expected);
}

// Each case is formatted once, when the suite is instantiated. The exception may sit among other
// text or arguments, and an empty what() still yields the prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExceptionFormat,
    ::testing::Values(
        ExceptionFormatCase{
            fmt::format("failed to start download: {}", std::runtime_error("timeout")),
            "failed to start download: Caught exception: timeout"},
        ExceptionFormatCase{fmt::format("{}", Kestrova::CException("bad version", 3)),
                            "Caught exception: bad version"},
        ExceptionFormatCase{fmt::format("{}", std::runtime_error("")), "Caught exception: "},
        ExceptionFormatCase{fmt::format("caught: {}", std::logic_error("x")),
                            "caught: Caught exception: x"},
        ExceptionFormatCase{fmt::format("failed to start process [{} {}]; error [{}]", "/a.app",
                                        "--test", Kestrova::CException("unable to find bundle", 3)),
                            "failed to start process [/a.app --test]; error [Caught exception: "
                            "unable to find bundle]"},
        ExceptionFormatCase{
            fmt::format("{} and {}", std::runtime_error("a"), std::out_of_range("b")),
            "Caught exception: a and Caught exception: b"}));

TEST(ExceptionFormat, ThroughTheBaseClassReference)
{
    const std::exception& base = std::invalid_argument("stoi");
    // Formatting through a std::exception reference still picks the exception formatter and prints
    // the derived object's what().
    EXPECT_EQ(fmt::format("{}", base), "Caught exception: stoi");
}
} // namespace
