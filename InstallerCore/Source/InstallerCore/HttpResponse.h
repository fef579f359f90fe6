#pragma once

#include "FailureCause.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace OnlineInstaller::Core
{
// The head of one HTTP answer, from its status line and the header lines the download
// acts on.
struct ResponseHead
{
    int status = 0;
    std::int64_t contentLength = -1;
    std::string contentRange;
    std::string contentType;
    std::string etag;
    std::string lastModified;
    std::string retryAfter;
    std::string location;

    // Takes one raw line as the transfer delivers it: a status line starts a new head.
    void addLine(const std::string& line);
    // A strong ETag, else Last-Modified; empty when the server gave neither (a weak ETag
    // cannot tell a byte range of one version from another's).
    std::string validator() const;
};

struct ContentRange
{
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1; // -1 for "*"
};
// "bytes FIRST-LAST/TOTAL"; nothing when the text is not that.
std::optional<ContentRange> parseContentRange(const std::string& value);

// What the download does with an answer whose head has arrived.
struct ResponseVerdict
{
    enum class Action
    {
        append,    // 206 for the rest of the same file: carry on after the partial file
        startOver, // 200: the whole file follows; the partial file is dropped
        restart,   // inconsistent or refused range: drop the partial file, ask again for all
        retry,     // a passing refusal (503 and the like): ask again later
        fail,      // an answer that no retry will change
    };
    Action action = Action::fail;
    // The whole file's length, when known (append and startOver).
    std::int64_t totalLength = -1;
    FailureCause cause;
    std::string reason;
    std::optional<std::chrono::milliseconds> retryAfter;
};

// Judges an answer to a request for the whole file (askedFrom 0) or for its rest from byte
// askedFrom of a file of expectedTotal bytes. limit is the largest archive accepted.
ResponseVerdict judgeResponse(const ResponseHead& head, std::int64_t askedFrom,
                              std::int64_t expectedTotal, std::int64_t limit,
                              std::chrono::system_clock::time_point now);
} // namespace OnlineInstaller::Core
