#pragma once

namespace OnlineInstaller::Accessibility
{
// Routine progress is announced at most once per gap, so that a screen reader is not kept
// talking about a download. A change that comes sooner is held and announced once the gap
// has passed: the last value is never lost. Times are in seconds on any steady clock.
class AnnouncementPacing
{
public:
    explicit AnnouncementPacing(double gapSeconds)
        : gap(gapSeconds)
    {
    }

    // A change at now: true when it is to be announced at once, false when it is held.
    [[nodiscard]] bool changed(double now)
    {
        if (!announcedBefore || now - lastAnnounced >= gap)
        {
            announce(now);
            return true;
        }
        holding = true;
        return false;
    }

    // True once, at the first call after the gap, when a change is held.
    [[nodiscard]] bool due(double now)
    {
        if (!holding || now - lastAnnounced < gap)
            return false;
        announce(now);
        return true;
    }

    // What is held is not announced after all (the view has moved on to something that
    // speaks for itself, such as a failure).
    void drop() { holding = false; }

private:
    void announce(double now)
    {
        announcedBefore = true;
        holding = false;
        lastAnnounced = now;
    }

    double gap;
    double lastAnnounced = 0.0;
    bool announcedBefore = false;
    bool holding = false;
};
} // namespace OnlineInstaller::Accessibility
