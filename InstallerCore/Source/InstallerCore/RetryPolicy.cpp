/*
 * Turns the network policy and the server's answers into download decisions: the archive size
 * limit, the wait before each retry, the reading of a Retry-After header, and the classification
 * of a final HTTP status. A caller feeds parseRetryAfter's result into retryWait, which prefers it
 * over the schedule. The random engine is passed in, so whoever calls retryWait owns its state and
 * seeding.
 */
#include "RetryPolicy.h"

#include "Text.h"

#include <OstrelBuildSettings.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace OnlineInstaller::Core
{
std::int64_t buildArchiveLimit()
{
    // The build setting is widened to 64 bits before it is multiplied, so large limits cannot
    // overflow int. For example, 512 gives 536,870,912 bytes.
    return static_cast<std::int64_t>(OstrelBuild::maxArchiveMiB) * 1024 * 1024;
}

std::int64_t NetworkPolicy::archiveLimit() const
{
    // Zero or any negative value falls back to the build's limit.
    return maxArchiveBytes > 0 ? maxArchiveBytes : buildArchiveLimit();
}

std::chrono::milliseconds retryWait(const NetworkPolicy& policy, int retry,
                                    std::optional<std::chrono::milliseconds> retryAfter,
                                    std::mt19937& random)
{
    if (retryAfter.has_value())
        return std::clamp(*retryAfter, std::chrono::milliseconds(0), policy.longestRetryAfter);
    if (policy.retryWaits.empty())
        return std::chrono::milliseconds(0);
    // A negative retry counts as the first retry, and any retry past the end reuses the last wait.
    // With the six default waits, retry 9 gives index 5, which is 30 s. Subtracting 1 from size is
    // safe because an empty schedule returned above.
    const auto index = std::clamp<size_t>(static_cast<size_t>(std::max(retry, 0)), 0,
                                          policy.retryWaits.size() - 1);
    const auto wait = policy.retryWaits[index];
    if (policy.jitter <= 0.0)
        return wait;
    // With jitter 0.2 the factor lies between 0.8 and 1.2, so a 4 s wait becomes 3200 to 4800 ms,
    // truncated toward zero by the cast.
    std::uniform_real_distribution<double> spread(1.0 - policy.jitter, 1.0 + policy.jitter);
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(wait.count()) * spread(random)));
}

std::optional<std::chrono::milliseconds> parseRetryAfter(const std::string& value,
                                                         std::chrono::system_clock::time_point now)
{
    const std::string text = Text::trimmed(value);
    if (text.empty())
        return std::nullopt;

    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    {
        // Anything past a day is as good as "much later"; keep the number in range.
        const auto seconds = text.size() > 6 ? 86400LL : std::stoll(text);
        return std::chrono::seconds(seconds);
    }
    // curl_getdate parses HTTP date formats and returns -1 when it cannot read the text.
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when < 0)
        return std::nullopt;
    const auto wait = std::chrono::system_clock::from_time_t(when) - now;
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                    std::chrono::milliseconds(0));
}

StatusClass classifyStatus(int status)
{
    switch (status)
    {
    case 200:
    case 206:
        return StatusClass::body;
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return StatusClass::transient;
    default:
        return StatusClass::final;
    }
}
} // namespace OnlineInstaller::Core
