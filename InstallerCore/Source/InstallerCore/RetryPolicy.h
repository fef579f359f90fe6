#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace OnlineInstaller::Core
{
// How the download deals with a network that fails: how often and how long apart it tries
// again, when it calls an attempt stalled, and how much it accepts. The defaults are what
// the program uses; tests make the waits and windows short.
struct NetworkPolicy
{
    // The waits before the second, third, ... attempt; their count is the number of retries.
    std::vector<std::chrono::milliseconds> retryWaits{
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};
    // Each wait is spread by up to this share either way, so that many installers cut off
    // by the same outage do not come back in step.
    double jitter = 0.2;
    // A server's Retry-After is followed up to this long.
    std::chrono::milliseconds longestRetryAfter = std::chrono::seconds(60);
    // No retry starts later than this after the first attempt began.
    std::chrono::milliseconds giveUpAfter = std::chrono::seconds(120);

    // Reaching the server, including the TLS handshake.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(15);
    // No byte at all for this long ends the attempt.
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(30);
    // Fewer than lowSpeedBytes per second, averaged over lowSpeedWindow, ends the attempt.
    long lowSpeedBytes = 1024;
    std::chrono::seconds lowSpeedWindow{60};

    // The largest body accepted when the server announces no length, or a larger one.
    std::int64_t maxArchiveBytes = 0; // 0: the build's limit
    // Room kept free beyond the archive and its unpacked copy.
    std::int64_t spareBytes = 64LL * 1024 * 1024;

    int attempts() const { return static_cast<int>(retryWaits.size()) + 1; }
    std::int64_t archiveLimit() const;
};

// The build's largest accepted archive, in bytes.
std::int64_t buildArchiveLimit();

// The wait before retry number `retry` (0 for the first retry): the server's Retry-After
// when it gave one (up to the policy's longest), else the schedule's wait spread by the
// jitter.
std::chrono::milliseconds retryWait(const NetworkPolicy& policy, int retry,
                                    std::optional<std::chrono::milliseconds> retryAfter,
                                    std::mt19937& random);

// A Retry-After value, seconds or an HTTP date, as a wait from now; nothing when it cannot
// be read. A date in the past is no wait.
std::optional<std::chrono::milliseconds> parseRetryAfter(const std::string& value,
                                                         std::chrono::system_clock::time_point now);

// What an HTTP status of the final answer means for the download.
enum class StatusClass
{
    body,      // 200 or 206: the body is the archive (or the rest of it)
    transient, // worth another attempt: 408, 429, 500, 502, 503, 504
    final,     // any other status: an error page never becomes the archive
};
StatusClass classifyStatus(int status);
} // namespace OnlineInstaller::Core
