// Routine progress is announced at most once per gap, and the last change is never lost.

#include <AnnouncementPacing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using OnlineInstaller::Accessibility::AnnouncementPacing;

// A run of changes ('c') and timer looks ('t') at the given seconds, with a gap of 3 s; what
// is announced is written as the times it happens.
struct Step
{
    char what;
    double at;
};

struct Case
{
    const char* name;
    std::vector<Step> steps;
    std::vector<double> announced;
};

class AnnouncementPacingTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(AnnouncementPacingTest, AnnouncesAtMostOncePerGap)
{
    AnnouncementPacing pacing(3.0);
    std::vector<double> announced;
    for (const auto& step : GetParam().steps)
    {
        if (step.what == 'c' && pacing.changed(step.at))
            announced.push_back(step.at);
        if (step.what == 't' && pacing.due(step.at))
            announced.push_back(step.at);
        if (step.what == 'd')
            pacing.drop();
    }
    EXPECT_EQ(announced, GetParam().announced);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AnnouncementPacingTest,
    ::testing::Values(
        Case{"FirstChangeAtOnce", {{'c', 10.0}}, {10.0}},
        Case{"QuickChangesHeldThenAnnouncedOnce",
             {{'c', 10.0}, {'c', 10.5}, {'c', 11.0}, {'t', 12.0}, {'t', 13.0}, {'t', 14.0}},
             {10.0, 13.0}},
        Case{
            "SpacedChangesEachAtOnce", {{'c', 10.0}, {'c', 13.0}, {'c', 16.5}}, {10.0, 13.0, 16.5}},
        Case{"NothingHeldNothingDue", {{'c', 10.0}, {'t', 14.0}, {'t', 20.0}}, {10.0}},
        Case{"ChangeAfterHeldOneWaitsForTheGap",
             {{'c', 10.0}, {'c', 11.0}, {'t', 13.1}, {'c', 14.0}, {'t', 15.0}, {'t', 16.1}},
             {10.0, 13.1, 16.1}},
        Case{"DroppedIsNotAnnounced", {{'c', 10.0}, {'c', 11.0}, {'d', 12.0}, {'t', 14.0}}, {10.0}},
        // A clock that starts at zero: the first change still goes at once.
        Case{"ClockAtZero", {{'c', 0.0}, {'c', 1.0}, {'t', 3.0}}, {0.0, 3.0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
} // namespace
