#pragma once

#include "TempDir.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace TestSupport
{
// One line of the update server's request log.
struct ServedRequest
{
    std::string status;
    long long sent = 0;
    std::string range; // the Range header; empty when there was none
};

// The local HTTPS update server (tools/update-server) on a free port (or the given one),
// serving one body under both installer names, with the test authority's certificate.
// Options are the server's fault modes ("--truncate-after", "--throttle", ...).
class UpdateServer
{
public:
    explicit UpdateServer(const std::string& body, std::vector<std::string> options = {},
                          const char* fixedPort = "0");
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string address(const char* name = "HalviumOstrel") const;
    // The requests logged, waiting (a few seconds at most) until there are at least count: a
    // line is written when its answer has ended, which the server may notice after the
    // client has moved on.
    std::vector<ServedRequest> requests(size_t count = 0) const;

    TempDir dir;
    pid_t pid = -1;
    int port = 0;
};

// Debian's squid on a free loopback port (scripts/squid-test-proxy.sh), without a cache,
// logging to a folder of its own; with a user and password, it asks every client for
// that login (Basic authentication against a password file made here).
class SquidProxy
{
public:
    SquidProxy();
    SquidProxy(const std::string& user, const std::string& password);
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    // http://127.0.0.1:port, with "user:password@" when given.
    std::string url(const std::string& login = {}) const;
    // The access log's CONNECT lines, each with its status ("TCP_TUNNEL/200",
    // "TCP_DENIED/407") and the user name that logged in ("-" for none). squid writes a
    // tunnel's line only once the tunnel has closed, a moment after the client has its
    // bytes: this waits (up to 10 s) until at least `expected` lines are there.
    std::vector<std::string> tunnels(size_t expected = 1) const;

    int port = 0;

private:
    void start(const std::string& passwordFile);

    TempDir dir;
};

// A proxy that opens the CONNECT tunnel, then answers in the server's place with a
// certificate of its own for "localhost", made here and trusted by nobody.
class InterceptingProxy
{
public:
    InterceptingProxy();
    ~InterceptingProxy();
    InterceptingProxy(const InterceptingProxy&) = delete;
    InterceptingProxy& operator=(const InterceptingProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    int port = 0;

private:
    TempDir dir;
    pid_t pid = -1;
};

// A loopback port nobody listens on right now.
int freeLoopbackPort();

// Runs a program with arguments, without a shell; its exit status, and its output when
// output is given.
int runProgram(const std::vector<std::string>& arguments, std::string* output = nullptr);
} // namespace TestSupport
