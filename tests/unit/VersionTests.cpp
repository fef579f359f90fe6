/*
 * Tests how OstrelCore::Version reads dotted text on assignment and how its comparisons order it.
 * Assignment fills up to four unsigned components left to right and skips empty pieces. Components
 * the text never reaches keep their values, and an unreadable piece throws without changing the
 * version. Comparison goes component by component.
 */
#include <OstrelCore/Version.h>
#include <TestSupport.h>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

using OstrelCore::Version;

namespace
{
// The version before assignment, the text assigned, and the expected result.
struct AssignCase
{
    Version start;
    std::string text;
    Version expected;
};

class VersionAssign : public ::testing::TestWithParam<AssignCase>
{
};

TEST_P(VersionAssign, FillsComponentsInOrder)
{
    const auto& c = GetParam();
    Version v = c.start;
    // Assigning a string parses it into the existing version rather than building a new one.
    v = c.text;
    EXPECT_EQ(v, c.expected) << "text [" << c.text << "]";
}

// Traced through the cases, "3b.1" reads only the leading digits of each piece. "-1" wraps to
// 4294967295, and "-2147483648" wraps to 2147483648. A component past the fourth is never read, so
// "1.2.3.4.x" does not throw.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionAssign,
    ::testing::Values(AssignCase{{}, "3.0.0.35", {3, 0, 0, 35}},
                      AssignCase{{}, "3.1", {3, 1, 0, 0}}, AssignCase{{}, "1..2", {1, 2, 0, 0}},
                      AssignCase{{}, ".5", {5, 0, 0, 0}}, AssignCase{{}, "1.2.3.4.5", {1, 2, 3, 4}},
                      // Pieces after the fourth are not even read.
                      AssignCase{{}, "1.2.3.4.x", {1, 2, 3, 4}},
                      AssignCase{{}, "3b.1", {3, 1, 0, 0}}, AssignCase{{}, " 2.+3", {2, 3, 0, 0}},
                      AssignCase{{}, "", {0, 0, 0, 0}},
                      AssignCase{{}, "-1", {4294967295u, 0, 0, 0}},
                      AssignCase{{}, "2147483647.-2147483648", {2147483647u, 2147483648u, 0, 0}},
                      // Only the components the text reaches change.
                      AssignCase{{1, 2, 3, 4}, "7", {7, 2, 3, 4}},
                      AssignCase{{1, 2, 3, 4}, "..", {1, 2, 3, 4}},
                      AssignCase{{1, 2, 3, 4}, "9.8.7", {9, 8, 7, 4}}));

// A piece with no leading number throws invalid_argument, and one too large throws out_of_range;
// in both, v keeps 1.2.3.4.
TEST(VersionAssign, UnreadablePiecesThrowAndLeaveTheVersionAlone)
{
    Version v(1, 2, 3, 4);
    EXPECT_THROW(v = "a.1", std::invalid_argument);
    EXPECT_THROW(v = "5.-", std::invalid_argument);
    EXPECT_THROW(v = "5.99999999999", std::out_of_range);
    EXPECT_EQ(v, Version(1, 2, 3, 4));
}

struct OrderCase
{
    std::string lower;
    std::string higher;
};

class VersionOrder : public ::testing::TestWithParam<OrderCase>
{
};

// Every pair is checked through all six comparison operators, both ways round.
TEST_P(VersionOrder, ComparesComponentByComponent)
{
    Version a;
    a = GetParam().lower;
    Version b;
    b = GetParam().higher;
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_TRUE(a <= b);
    EXPECT_TRUE(b >= a);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a >= b);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, VersionOrder,
    ::testing::Values(OrderCase{"3.0.0.34", "3.0.0.35"}, OrderCase{"3.0.0.35", "3.1"},
                      OrderCase{"9.9", "10.0"}, OrderCase{"1.9999.9999.9999", "2"},
                      OrderCase{"0.0.0.0", "0.0.0.1"},
                      // Components compare unsigned: a wrapped -1 is the largest.
                      OrderCase{"2147483647", "-1"}));

// A parsed version equals one built from the same numbers.
TEST(VersionOrder, EqualVersions)
{
    Version a;
    a = "3.0.0.35";
    const Version b(3, 0, 0, 35);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);
    EXPECT_FALSE(a < b || a > b);
    EXPECT_TRUE(a <= b && a >= b);
}
} // namespace
