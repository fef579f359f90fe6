/*
 * Checks containsTestSwitch against a table of argument lists. The test environment is on only
 * when some argument is exactly "--test" or "-test". A case change, a suffix, a missing dash, an
 * "=value" or a leading space leaves it off.
 */
#include <Application.h>

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{
struct SwitchCase
{
    std::vector<const char*> arguments;
    bool testEnvironment;
};

class TestSwitch : public ::testing::TestWithParam<SwitchCase>
{
};

TEST_P(TestSwitch, OnlyExactMatchesCount)
{
    juce::StringArray arguments;
    for (const char* a : GetParam().arguments)
        arguments.add(a);
    // The joined arguments follow a failed expectation, so the output names the case that went
    // wrong.
    EXPECT_EQ(OnlineInstaller::containsTestSwitch(arguments), GetParam().testEnvironment)
        << arguments.joinIntoString(" ");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestSwitch,
    ::testing::Values(SwitchCase{{}, false}, SwitchCase{{"--test"}, true},
                      SwitchCase{{"-test"}, true}, SwitchCase{{"--test", "--test"}, true},
                      SwitchCase{{"x", "--test", "y"}, true}, SwitchCase{{"--TEST"}, false},
                      SwitchCase{{"-Test"}, false}, SwitchCase{{"--testing"}, false},
                      SwitchCase{{"test"}, false}, SwitchCase{{"--test=1"}, false},
                      SwitchCase{{" --test"}, false}));
} // namespace
