/*
 * Reads one HTTP answer's head line by line and decides what the download does with it. addLine
 * fills a ResponseHead with the status and the headers the download acts on. parseContentRange
 * checks a 206's "bytes FIRST-LAST/TOTAL". judgeResponse weighs the status class, content type,
 * range and announced length into one verdict. Every number goes through wholeNumber, so a sign, a
 * space or too many digits gives no value rather than an exception.
 */
#include "HttpResponse.h"

#include "RetryPolicy.h"
#include "Text.h"

#include <algorithm>
#include <cctype>

namespace OnlineInstaller::Core
{
namespace
{
using Text::lowercase;
using Text::trimmed;

// Accepts only plain digits, at most 18 of them, so stoll can neither throw nor overflow: eighteen
// nines is still below the int64 maximum of about 9.2e18. "", "+5" and " 5" all give nothing.
std::optional<std::int64_t> wholeNumber(const std::string& text)
{
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; }))
        return std::nullopt;
    return std::stoll(text);
}

std::string statusReason(int status)
{
    return "the update server answered with HTTP status " + std::to_string(status);
}
} // namespace

void ResponseHead::addLine(const std::string& line)
{
    // A status line resets every field, so after an interim answer or a redirect only the last
    // head's headers count. "HTTP/1.1 206 Partial Content" gives 206: the three characters after
    // the first space are read, and anything but digits there gives status 0.
    if (line.rfind("HTTP/", 0) == 0)
    {
        *this = ResponseHead();
        const auto space = line.find(' ');
        if (space != std::string::npos)
            status = static_cast<int>(wholeNumber(line.substr(space + 1, 3)).value_or(0));
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return;
    // Header names compare without case, and a header that comes again overwrites the earlier
    // value. An unreadable Content-Length stays -1, the same as absent.
    const auto name = lowercase(trimmed(line.substr(0, colon)));
    const auto value = trimmed(line.substr(colon + 1));
    if (name == "content-length")
        contentLength = wholeNumber(value).value_or(-1);
    else if (name == "content-range")
        contentRange = value;
    else if (name == "content-type")
        contentType = value;
    else if (name == "etag")
        etag = value;
    else if (name == "last-modified")
        lastModified = value;
    else if (name == "retry-after")
        retryAfter = value;
    else if (name == "location")
        location = value;
}

std::string ResponseHead::validator() const
{
    // Only a quoted ETag counts as strong. A weak one such as W/"x" begins with W, so
    // Last-Modified is returned instead.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
        return etag;
    return lastModified;
}

std::optional<ContentRange> parseContentRange(const std::string& value)
{
    const auto text = trimmed(value);
    if (lowercase(text.substr(0, 6)) != "bytes ")
        return std::nullopt;
    const auto dash = text.find('-', 6);
    const auto slash = text.find('/', 6);
    if (dash == std::string::npos || slash == std::string::npos || dash > slash)
        return std::nullopt;
    const auto first = wholeNumber(trimmed(text.substr(6, dash - 6)));
    const auto last = wholeNumber(trimmed(text.substr(dash + 1, slash - dash - 1)));
    const auto totalText = trimmed(text.substr(slash + 1));
    const auto total = totalText == "*" ? std::optional<std::int64_t>(-1) : wholeNumber(totalText);
    if (!first || !last || !total || *last < *first || (*total >= 0 && *last >= *total))
        return std::nullopt;
    return ContentRange{*first, *last, *total};
}

ResponseVerdict judgeResponse(const ResponseHead& head, std::int64_t askedFrom,
                              std::int64_t expectedTotal, std::int64_t limit,
                              std::chrono::system_clock::time_point now)
{
    ResponseVerdict verdict;
    verdict.cause.httpStatus = head.status;

    // A 416 to a request for the rest gives restart. A 416 to a request from byte 0 goes through
    // classifyStatus like any other status.
    if (head.status == 416 && askedFrom > 0)
    {
        verdict.action = ResponseVerdict::Action::restart;
        verdict.reason =
            "the update server refused the range from byte " + std::to_string(askedFrom);
        return verdict;
    }
    switch (classifyStatus(head.status))
    {
    case StatusClass::transient:
        verdict.action = ResponseVerdict::Action::retry;
        verdict.cause.kind = FailureKind::httpStatus;
        verdict.reason = statusReason(head.status);
        if (!head.retryAfter.empty())
            verdict.retryAfter = parseRetryAfter(head.retryAfter, now);
        return verdict;
    case StatusClass::final:
        verdict.action = ResponseVerdict::Action::fail;
        verdict.cause.kind = FailureKind::httpStatus;
        verdict.reason = statusReason(head.status);
        return verdict;
    case StatusClass::body:
        break;
    }

    // A sign-in page of a hotel's or an airport's network comes with 200 as well.
    const auto type = lowercase(head.contentType);
    if (type.rfind("text/html", 0) == 0 || type.rfind("application/xhtml", 0) == 0)
    {
        verdict.action = ResponseVerdict::Action::fail;
        verdict.cause.kind = FailureKind::webPage;
        verdict.reason =
            "the update server sent a web page (" + head.contentType + ") instead of the installer";
        return verdict;
    }

    if (head.status == 206)
    {
        const auto range = parseContentRange(head.contentRange);
        // The 206 must run exactly from askedFrom to the end of the expected file. With
        // expectedTotal 1000 and askedFrom 400, only "bytes 400-999/1000" appends; a "*" total,
        // any other range, or a 206 to a request from byte 0 gives restart.
        if (askedFrom <= 0 || !range || range->first != askedFrom ||
            range->total != expectedTotal || range->last != expectedTotal - 1)
        {
            verdict.action = ResponseVerdict::Action::restart;
            verdict.reason = "the update server sent the range \"" + head.contentRange +
                             "\" for a request from byte " + std::to_string(askedFrom) + " of " +
                             std::to_string(expectedTotal);
            return verdict;
        }
        verdict.action = ResponseVerdict::Action::append;
        verdict.totalLength = range->total;
    }
    else
    {
        // Any other status that classifyStatus lets through to the body is taken as the whole
        // file. Its Content-Length, -1 when absent, becomes the total.
        verdict.action = ResponseVerdict::Action::startOver;
        verdict.totalLength = head.contentLength;
    }

    // An unknown length of -1 never exceeds a non-negative limit, so a head without a length
    // passes this check.
    if (verdict.totalLength > limit)
    {
        verdict.action = ResponseVerdict::Action::fail;
        verdict.cause.kind = FailureKind::tooLarge;
        verdict.reason = "the update server announced " + std::to_string(verdict.totalLength) +
                         " bytes, more than the largest accepted archive of " +
                         std::to_string(limit) + " bytes";
    }
    return verdict;
}
} // namespace OnlineInstaller::Core
