#pragma once

#include "FailureCause.h"
#include "ProxyRoutes.h"
#include "RetryPolicy.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace OnlineInstaller::Core
{
// One HTTPS request: what is asked for, and how to reach the server.
struct AttemptRequest
{
    std::string address;
    // Ask for the rest of the file from this byte (0: the whole file), and only if it is
    // still the version this validator names.
    std::int64_t rangeFrom = 0;
    std::string ifRange;
    // Straight to the server, or through this proxy.
    ProxyRoute route;
};

// Receives what one request brings, on the thread that performs it.
class AttemptReceiver
{
public:
    virtual ~AttemptReceiver() = default;
    // One raw header line, status lines included. False ends the request.
    virtual bool onHeaderLine(const std::string& line) = 0;
    // A piece of the body. False ends the request.
    virtual bool onBody(const char* data, size_t length) = 0;
};

// How a request ended, as far as the network goes.
struct AttemptResult
{
    enum class End
    {
        done,      // the server sent the whole answer
        stopped,   // the receiver ended it
        cancelled, // cancel() was called
        transient, // the network failed in a way another attempt may not meet
        final,     // a failure no retry changes (certificate, redirect, protocol)
    };
    End end = End::final;
    FailureCause cause;
    std::string reason;
    // Whether the request got through its route: when it could not, the next route may.
    RouteVerdict route = RouteVerdict::otherFailure;
};

// Performs requests one at a time. cancel() may be called from any thread and ends a
// request under way at once.
class TransferAttempt
{
public:
    explicit TransferAttempt(const NetworkPolicy& policy);
    ~TransferAttempt();
    TransferAttempt(const TransferAttempt&) = delete;
    TransferAttempt& operator=(const TransferAttempt&) = delete;

    AttemptResult perform(const AttemptRequest& request, AttemptReceiver& receiver);
    void cancel();

private:
    struct Impl;
    Impl* impl;
};
} // namespace OnlineInstaller::Core
