/*
 * Runs one HTTPS request at a time through libcurl's multi interface, hands each header line and
 * body piece to an AttemptReceiver, and turns the way the request ended into an AttemptResult.
 * perform creates a fresh easy handle, configures it, points the callbacks at Impl, and then
 * drives the multi handle in a polling loop that also watches for cancellation and silence. Impl
 * holds the state shared between perform and the static callbacks; cancel, which may run on
 * another thread, only sets an atomic flag and wakes the poll. After the handle is freed, the
 * outcome is classified in a fixed order: cancel, callback exception, stall, receiver stop,
 * success, then the kind of curl error.
 */
#include "TransferAttempt.h"

#include <OstrelBuildSettings.h>

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <new>

namespace OnlineInstaller::Core
{
namespace
{
void initialiseCurlOnce()
{
    static std::once_flag once;
    // curl_global_init must not run concurrently with other libcurl calls, so call_once ensures a
    // single call even when several TransferAttempts are constructed at once.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// Every request's handle is set up here, and only here. Every option counts: a handle that
// refused one (HTTPS only, say) is never used. Returns the option refused, or nothing.
const char* configureHandle(CURL* curl, const AttemptRequest& request, const NetworkPolicy& policy,
                            char* errorText, curl_slist* headers)
{
    // Built once and kept static, so the pointer from c_str stays valid for every handle.
    static const std::string userAgent =
        std::string("HalviumOstrelInstaller/") + OstrelBuild::version;
    const char* refused = nullptr;
    // After the first refusal, later options are no longer attempted, so refused names the first
    // option libcurl rejected.
    const auto set = [&](CURLoption option, auto value, const char* name)
    {
        if (refused == nullptr && curl_easy_setopt(curl, option, value) != CURLE_OK)
            refused = name;
    };
    set(CURLOPT_URL, request.address.c_str(), "CURLOPT_URL");
    // Certificates are always checked (libcurl's default); nothing but HTTPS, also after a
    // redirect.
    set(CURLOPT_PROTOCOLS_STR, "https", "CURLOPT_PROTOCOLS_STR");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https", "CURLOPT_REDIR_PROTOCOLS_STR");
    set(CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
    set(CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
    set(CURLOPT_FOLLOWLOCATION, 1L, "CURLOPT_FOLLOWLOCATION");
    set(CURLOPT_MAXREDIRS, 5L, "CURLOPT_MAXREDIRS");
    set(CURLOPT_USERAGENT, userAgent.c_str(), "CURLOPT_USERAGENT");
    set(CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
    // A name lookup under way when the request is cancelled is left to end on its own,
    // instead of being waited for.
    set(CURLOPT_QUICK_EXIT, 1L, "CURLOPT_QUICK_EXIT");
    // A proxy's own answer to CONNECT is not the server's.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, "CURLOPT_SUPPRESS_CONNECT_HEADERS");
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(policy.connectTimeout.count()),
        "CURLOPT_CONNECTTIMEOUT_MS");
    set(CURLOPT_LOW_SPEED_LIMIT, policy.lowSpeedBytes, "CURLOPT_LOW_SPEED_LIMIT");
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(policy.lowSpeedWindow.count()),
        "CURLOPT_LOW_SPEED_TIME");
    set(CURLOPT_BUFFERSIZE, 256L * 1024L, "CURLOPT_BUFFERSIZE");
    set(CURLOPT_ERRORBUFFER, errorText, "CURLOPT_ERRORBUFFER");
    if (request.rangeFrom > 0)
    {
        // The open-ended range asks for byte N up to the end. For example, rangeFrom 1048576 sends
        // "1048576-".
        const auto range = std::to_string(request.rangeFrom) + "-";
        set(CURLOPT_RANGE, range.c_str(), "CURLOPT_RANGE"); // copied by libcurl
    }
    // headers is null both when no If-Range was wanted and when appending it failed; perform tells
    // these two cases apart.
    if (headers != nullptr)
        set(CURLOPT_HTTPHEADER, headers, "CURLOPT_HTTPHEADER");
    // The route is applied last, and only if every option before it was accepted.
    if (refused == nullptr && !useRoute(curl, request.route))
        refused = "the proxy route";
    return refused;
}

// Certificate failures are final, because retrying against the same server meets the same
// certificate.
bool isCertificateError(CURLcode code)
{
    switch (code)
    {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
        return true;
    default:
        return false;
    }
}

// Failures of the way to the server, which may well be gone at the next attempt.
bool isTransientError(CURLcode code)
{
    switch (code)
    {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}
} // namespace

struct TransferAttempt::Impl
{
    // curl_multi_init may fail and leave multi null; perform then reports that it cannot set up
    // the transfer instead of using it.
    explicit Impl(const NetworkPolicy& policyToUse)
        : policy(policyToUse)
    {
        initialiseCurlOnce();
        multi = curl_multi_init();
    }
    ~Impl()
    {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }

    // libcurl's callbacks are called from C: nothing may unwind through them. An exception
    // ends the request through curl's error return and is reported after it.
    static size_t onHeader(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto& impl = *static_cast<Impl*>(self);
        // libcurl treats any return value other than this length as an error and aborts the
        // transfer, which is how returning 0 below ends the request.
        const size_t length = size * count;
        impl.lastActivity = Clock::now();
        impl.serverAnswered = true; // a proxy's answer to CONNECT never comes here
        try
        {
            if (!impl.cancelled && impl.receiver->onHeaderLine(std::string(data, length)))
                return length;
            // Set only when the receiver itself returned false; after a cancel, returning 0 merely
            // aborts, and perform reports the cancel instead.
            impl.stoppedByReceiver = !impl.cancelled;
        }
        catch (...)
        {
            impl.callbackFailure = std::current_exception();
        }
        // The write error that libcurl raises from this never reaches the caller as such, because
        // perform checks cancel, callbackFailure and stoppedByReceiver before it looks at the curl
        // code.
        return 0;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) noexcept
    {
        auto& impl = *static_cast<Impl*>(self);
        const size_t length = size * count;
        impl.lastActivity = Clock::now();
        try
        {
            if (!impl.cancelled && impl.receiver->onBody(data, length))
                return length;
            impl.stoppedByReceiver = !impl.cancelled;
        }
        catch (...)
        {
            impl.callbackFailure = std::current_exception();
        }
        return 0;
    }

    // Held by reference: the NetworkPolicy given to the constructor must outlive this
    // TransferAttempt.
    const NetworkPolicy& policy;
    CURLM* multi = nullptr;
    // Atomic because cancel runs on another thread; the other fields are touched only by perform's
    // thread and by the callbacks that perform drives.
    std::atomic<bool> cancelled{false};
    AttemptReceiver* receiver = nullptr;
    // Refreshed by every callback; the stall check in perform measures silence from this time.
    Clock::time_point lastActivity;
    bool stoppedByReceiver = false;
    bool serverAnswered = false;
    std::exception_ptr callbackFailure;
};

TransferAttempt::TransferAttempt(const NetworkPolicy& policy)
    : impl(new Impl(policy))
{
}

TransferAttempt::~TransferAttempt()
{
    // impl is owned by this raw pointer; copying is deleted, so it is deleted exactly once.
    delete impl;
}

void TransferAttempt::cancel()
{
    impl->cancelled = true;
    // curl_multi_wakeup makes a blocking curl_multi_poll return early, so the loop sees the flag
    // at once instead of after up to 250 ms.
    if (impl->multi != nullptr)
        curl_multi_wakeup(impl->multi);
}

AttemptResult TransferAttempt::perform(const AttemptRequest& request, AttemptReceiver& receiver)
{
    AttemptResult result;
    // Each request gets its own easy handle; without a multi handle none is created.
    CURL* curl = impl->multi != nullptr ? curl_easy_init() : nullptr;
    if (curl == nullptr)
    {
        result.reason = "cannot set up the transfer";
        return result;
    }

    char errorText[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    // If-Range is sent only together with a range, since without a range there is no partial file
    // for it to protect.
    if (request.rangeFrom > 0 && !request.ifRange.empty())
        headers = curl_slist_append(headers, ("If-Range: " + request.ifRange).c_str());
    const char* refused = configureHandle(curl, request, impl->policy, errorText, headers);
    // Without If-Range, the rest of another file could be appended to this one's start.
    if (request.rangeFrom > 0 && !request.ifRange.empty() && headers == nullptr)
        refused = "the If-Range header";
    // Both callbacks receive impl as their user pointer, which is how the static functions reach
    // the per-request state.
    if (refused == nullptr &&
        (curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader) != CURLE_OK ||
         curl_easy_setopt(curl, CURLOPT_HEADERDATA, impl) != CURLE_OK ||
         curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::onBody) != CURLE_OK ||
         curl_easy_setopt(curl, CURLOPT_WRITEDATA, impl) != CURLE_OK))
        refused = "the transfer's callbacks";
    // On refusal nothing was added to the multi handle, so only the easy handle and the header
    // list need freeing.
    if (refused != nullptr)
    {
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        result.reason = std::string("cannot set up the transfer: libcurl refused ") + refused;
        return result;
    }

    impl->receiver = &receiver;
    // These are reset for each request, so flags from an earlier request cannot leak into this
    // one; lastActivity starts the stall clock at the start of this attempt.
    impl->stoppedByReceiver = false;
    impl->serverAnswered = false;
    impl->callbackFailure = nullptr;
    impl->lastActivity = Clock::now();
    curl_multi_add_handle(impl->multi, curl);

    bool stalled = false;
    CURLcode code = CURLE_OK;
    bool ended = false;
    while (!impl->cancelled)
    {
        int running = 0;
        if (curl_multi_perform(impl->multi, &running) != CURLM_OK)
        {
            // A failure of the multi handle is reported as CURLE_FAILED_INIT, which the
            // classification below treats as final with kind other.
            code = CURLE_FAILED_INIT;
            ended = true;
            break;
        }
        int queued = 0;
        // All queued messages are drained; with a single easy handle at most one DONE message
        // arrives.
        while (CURLMsg* message = curl_multi_info_read(impl->multi, &queued))
            if (message->msg == CURLMSG_DONE)
            {
                code = message->data.result;
                ended = true;
            }
        if (ended || running == 0)
            break;
        // The connect timeout covers reaching the server; after that, silence ends it.
        if (Clock::now() - impl->lastActivity > impl->policy.stallTimeout &&
            Clock::now() - impl->lastActivity > impl->policy.connectTimeout)
        {
            // Silence must exceed both limits, so the larger one applies: with the defaults (15 s
            // connect, 30 s stall), 30 s without any callback ends the attempt.
            stalled = true;
            break;
        }
        // Waits up to 250 ms for socket activity or a wakeup, so the cancel and stall checks run
        // at least four times a second.
        curl_multi_poll(impl->multi, nullptr, 0, 250, nullptr);
    }

    // Silence before any answer means the route never led to the server.
    if (stalled)
        result.route = impl->serverAnswered ? RouteVerdict::reached : RouteVerdict::unreachable;
    else
        result.route = judgeRoute(curl, code, impl->serverAnswered);
    // The route is judged before this point because judgeRoute reads the easy handle, which is
    // freed here.
    curl_multi_remove_handle(impl->multi, curl);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    // Cleared so that no pointer to the caller's receiver outlives perform.
    impl->receiver = nullptr;

    // A cancel overrides whatever error the aborted transfer produced.
    if (impl->cancelled)
    {
        result.end = AttemptResult::End::cancelled;
        result.reason = "cancelled";
        return result;
    }
    // A callback exception makes the attempt final; it is rethrown only to learn its type for the
    // cause and the reason.
    if (impl->callbackFailure != nullptr)
    {
        result.end = AttemptResult::End::final;
        try
        {
            std::rethrow_exception(impl->callbackFailure);
        }
        catch (const std::bad_alloc&)
        {
            result.cause.kind = FailureKind::outOfMemory;
            result.reason = "not enough memory for the transfer";
        }
        catch (const std::exception& e)
        {
            result.reason = std::string("the transfer failed: ") + e.what();
        }
        catch (...)
        {
            result.reason = "the transfer failed with an exception of unknown type";
        }
        return result;
    }
    // The message names stallTimeout in whole seconds, so the default 30000 ms reads "30 s".
    if (stalled)
    {
        result.end = AttemptResult::End::transient;
        result.cause.kind = FailureKind::interrupted;
        result.reason = "no data from the update server for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           impl->policy.stallTimeout)
                                           .count()) +
                        " s";
        return result;
    }
    // No reason is set here: the receiver that stopped the request knows why it did.
    if (impl->stoppedByReceiver)
    {
        result.end = AttemptResult::End::stopped;
        return result;
    }
    if (code == CURLE_OK)
    {
        result.end = AttemptResult::End::done;
        return result;
    }

    // errorText is the buffer given through CURLOPT_ERRORBUFFER and holds libcurl's detailed
    // message; when that is empty, the generic text for the code is used. The buffer lives on
    // perform's stack, which is why the handle is cleaned up before perform returns.
    result.reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    if (!request.route.isDirect())
        result.reason = "through proxy " + request.route.describe() + ": " + result.reason;
    // A proxy login is checked before the error code and replaces the reason written above.
    if (result.route == RouteVerdict::proxyLogin)
    {
        // Asking again will not bring a login: final, whatever other routes there are.
        result.end = AttemptResult::End::final;
        result.cause.kind = FailureKind::proxyLogin;
        result.reason = "the proxy server asks for a login (407): " + request.route.describe();
    }
    else if (isCertificateError(code))
    {
        result.end = AttemptResult::End::final;
        result.cause.kind = FailureKind::untrustedCertificate;
    }
    else if (isTransientError(code))
    {
        result.end = AttemptResult::End::transient;
        result.cause.kind = FailureKind::noConnection;
    }
    else
    {
        // Any other code, including the CURLE_FAILED_INIT from a multi failure, ends the attempt
        // as final with kind other.
        result.end = AttemptResult::End::final;
        result.cause.kind = FailureKind::other;
    }
    return result;
}
} // namespace OnlineInstaller::Core
