#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OnlineInstaller::Core
{
// One way to the update server: straight, or through one proxy.
struct ProxyRoute
{
    // Empty for a direct connection; otherwise scheme://host:port of the proxy, without
    // credentials (the scheme one of http, https, socks4, socks4a, socks5, socks5h).
    std::string proxy;
    // Login for the proxy, decoded from its URL; kept out of every text made for people.
    std::string user;
    std::string password;
    bool hasLogin = false;

    bool isDirect() const { return proxy.empty(); }
    // "direct", or the proxy's URL with the password replaced by "***".
    std::string describe() const;

    bool operator==(const ProxyRoute& other) const
    {
        return proxy == other.proxy && user == other.user && password == other.password &&
               hasLogin == other.hasLogin;
    }
    bool operator!=(const ProxyRoute& other) const { return !(*this == other); }
};

// The proxy URL with any password replaced by "***", for logs and messages. Works on
// whatever text it gets: a password holding a raw "@" or "/" is hidden as well.
[[nodiscard]] std::string redactProxyUrl(const std::string& url);

// A proxy URL (as libproxy or an environment variable gives it) as routes: "direct://" is
// the direct route; a missing scheme means http; "socks://" means SOCKS 5, then 4.
// Schemes that cannot carry HTTPS give none.
[[nodiscard]] std::vector<ProxyRoute> routesFromProxyUrl(const std::string& url);

// Whether a no_proxy list (names, ".domain", "name:port", IPv4 "a.b.c.d/n", "*"; commas or
// blanks between) exempts host:port from the environment's proxies. A name covers its
// subdomains; letter case does not count.
[[nodiscard]] bool noProxyMatches(const std::string& noProxy, const std::string& host, int port);

// Where the desktop's proxy settings come from (libproxy here; tests give their own).
class ProxyDiscovery
{
public:
    virtual ~ProxyDiscovery() = default;
    // The proxies to try for address, best first, in libproxy's form ("direct://",
    // "http://[user:password@]host:port", ...); empty when nothing could be learned.
    virtual std::vector<std::string> proxiesFor(const std::string& address) = 0;
};

std::unique_ptr<ProxyDiscovery> makeSystemProxyDiscovery();

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup processEnvironment();

// The routes to try for address, in order: the proxies the desktop's settings name (through
// discovery), then those of https_proxy / HTTPS_PROXY and all_proxy / ALL_PROXY that are not
// listed yet, then a direct connection when a source allows one (discovery answered
// "direct://" or nothing, or no_proxy / NO_PROXY exempts the host). no_proxy governs the
// environment's proxies only. Never empty: with no proxy anywhere it is the direct route.
[[nodiscard]] std::vector<ProxyRoute> proxyRoutesFor(const std::string& address,
                                                     ProxyDiscovery& discovery,
                                                     const EnvironmentLookup& environment);
[[nodiscard]] std::vector<ProxyRoute> proxyRoutesFor(const std::string& address);

// The route that worked (the last one to) is tried first for the rest of the run.
void rememberWorkingRoute(const ProxyRoute& route);
void forgetWorkingRoute();
[[nodiscard]] std::vector<ProxyRoute> rememberedRouteFirst(std::vector<ProxyRoute> routes);

// Sets up a transfer to go by route, and by nothing libcurl would read from the environment.
// HTTPS goes through a proxy as a tunnel (CONNECT), so the server's certificate is checked
// as it is without one. False when libcurl refused any of it: the handle must not be used.
[[nodiscard]] bool useRoute(CURL* curl, const ProxyRoute& route);

enum class RouteVerdict
{
    reached,     // the server answered through it
    unreachable, // the proxy (or, direct, the server) could not be reached: try the next
    proxyLogin,  // the proxy asks for a login (407): final
    otherFailure // something between us and the server once connected: not the route's fault
};

// What a finished attempt says about its route. connectCode: the proxy's answer to CONNECT
// (0 for none); connected: the first hop's connection was made; serverAnswered: the update
// server's own response began (the proxy's answer to CONNECT does not count).
[[nodiscard]] RouteVerdict judgeRoute(CURLcode result, long connectCode, bool connected,
                                      bool serverAnswered);
[[nodiscard]] RouteVerdict judgeRoute(CURL* curl, CURLcode result, bool serverAnswered);
} // namespace OnlineInstaller::Core
