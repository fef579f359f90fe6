/*
 * Tests how CommandLineArg splits one argument into a name and a value, what a move leaves in the
 * source, and how CommandLineArguments joins its arguments with single spaces and no quoting.
 */
#include <OstrelCore/CommandLineArguments.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using OstrelCore::CommandLineArg;
using OstrelCore::CommandLineArguments;

namespace
{
// One split case: the raw text and the name and value it must give.
struct SplitCase
{
    const char* text;
    const char* name;
    const char* value;
};

class ArgumentSplit : public ::testing::TestWithParam<SplitCase>
{
};

TEST_P(ArgumentSplit, NameAndValue)
{
    const auto& c = GetParam();
    const CommandLineArg arg(c.text);
    EXPECT_EQ(arg.argument, c.text);
    EXPECT_EQ(arg.name, c.name);
    EXPECT_EQ(arg.value, c.value);
    // The std::string constructor must split in the same way.
    const CommandLineArg fromString{std::string(c.text)};
    EXPECT_EQ(fromString.name, c.name);
}

// "--" is stripped only once, so "-test" keeps its dash and "---x" becomes "-x". The first '=' or
// space ends the name, so the rest, spaces or '=' included, is the value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentSplit,
    ::testing::Values(SplitCase{"--test", "test", ""}, SplitCase{"-test", "-test", ""},
                      SplitCase{"--level=5", "level", "5"}, SplitCase{"--level 5", "level", "5"},
                      SplitCase{"--a b=c", "a", "b=c"}, SplitCase{"--a=b c", "a", "b c"},
                      SplitCase{"=x", "", "x"}, SplitCase{"--", "", ""}, SplitCase{"", "", ""},
                      SplitCase{"---x", "-x", ""}, SplitCase{"a=", "a", ""}));

TEST(CommandLineArg, MoveEmptiesTheSource)
{
    CommandLineArg source("--level=5");
    CommandLineArg moved(std::move(source));
    EXPECT_EQ(moved.argument, "--level=5");
    // The moved-from state is what this test is about.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    EXPECT_TRUE(source.argument.empty() && source.name.empty() && source.value.empty());

    CommandLineArg other("x");
    other = std::move(moved);
    EXPECT_EQ(other.name, "level");
    // NOLINTNEXTLINE(bugprone-use-after-move)
    EXPECT_TRUE(moved.argument.empty() && moved.name.empty() && moved.value.empty());
}

struct JoinCase
{
    std::vector<std::string> arguments;
    std::string joined;
};

class ArgumentJoin : public ::testing::TestWithParam<JoinCase>
{
};

TEST_P(ArgumentJoin, SingleSpacesNoQuoting)
{
    CommandLineArguments list;
    for (const auto& a : GetParam().arguments)
        list.push_back(CommandLineArg(a));
    EXPECT_EQ(list.joinArguments(), GetParam().joined);
}

// An empty first argument adds no leading space, while an empty middle one gives two spaces. This
// fits a space placed before each argument once the joined text is non-empty.
INSTANTIATE_TEST_SUITE_P(Cases, ArgumentJoin,
                         ::testing::Values(JoinCase{{}, ""}, JoinCase{{"--test"}, "--test"},
                                           JoinCase{{"a", "b c"}, "a b c"},
                                           JoinCase{{"", "a"}, "a"},
                                           JoinCase{{"a", "", "b"}, "a  b"}));
} // namespace
