/*
 * Turns proxy settings from the desktop (through ProxyDiscovery) and from the environment into an
 * ordered list of ProxyRoute values. It also applies one route to a libcurl handle and classifies
 * how an attempt on a route ended. proxyRoutesFor parses every proxy URL with routesFromProxyUrl,
 * and checks no_proxy with noProxyMatches against the host and port that endpointOf takes from the
 * address. A route that worked is kept in process-wide state guarded by a mutex, and
 * rememberedRouteFirst moves it to the front of a later list. useRoute configures the handle, and
 * judgeRoute reads the outcome back from it.
 */
#include "ProxyRoutes.h"

#include "Text.h"

#include <OstrelCore/Hex.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace OnlineInstaller::Core
{
namespace
{
using Text::lowercase;
using Text::trimmed;

// Where a URL's login ends: at its last "@", since people write a raw "@" or "/" into a
// password often enough; npos without one.
size_t loginEnd(const std::string& url, size_t authorityStart)
{
    const auto at = url.rfind('@');
    if (at == std::string::npos || at < authorityStart)
        return std::string::npos;
    return at;
}

size_t authorityStart(const std::string& url)
{
    const auto scheme = url.find("://");
    return scheme == std::string::npos ? 0 : scheme + 3;
}

std::string percentDecoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A % is decoded only when two characters follow it and both are hex digits by
        // OstrelCore::Hex::digitValue; otherwise it is kept as it is. For example, "p%40ss"
        // becomes "p@ss".
        if (text[i] == '%' && i + 2 < text.size())
        {
            const int high = OstrelCore::Hex::digitValue(text[i + 1], true);
            const int low = OstrelCore::Hex::digitValue(text[i + 2], true);
            if (high >= 0 && low >= 0)
            {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

struct Endpoint
{
    std::string host;
    // The https default, kept unless the address names a port.
    int port = 443;
};

// Host and port of an https:// address.
Endpoint endpointOf(const std::string& address)
{
    Endpoint endpoint;
    const auto start = authorityStart(address);
    auto end = address.find_first_of("/?#", start);
    if (end == std::string::npos)
        end = address.size();
    std::string authority = address.substr(start, end - start);
    // Drops any login so that the host starts after the last @.
    const auto at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    std::string portText;
    // For an IPv6 literal the host is what lies between the brackets, and a port counts only after
    // "]:". For "[::1]:8443" the host is "::1" and the port 8443. Without this case, the colons
    // inside the brackets would be taken for a port separator.
    if (!authority.empty() && authority.front() == '[')
    {
        const auto close = authority.find(']');
        endpoint.host =
            authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < authority.size() &&
            authority[close + 1] == ':')
            portText = authority.substr(close + 2);
    }
    else
    {
        // For "host:8443" the host is "host" and the port 8443. With no colon, substr(0, npos)
        // keeps the whole authority as the host.
        const auto colon = authority.rfind(':');
        endpoint.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    // A port that is not all digits, as in "host:", leaves the port at 443.
    if (!portText.empty() && std::all_of(portText.begin(), portText.end(),
                                         [](unsigned char c) { return std::isdigit(c); }))
        endpoint.port = std::atoi(portText.c_str());
    endpoint.host = lowercase(endpoint.host);
    // A trailing dot is dropped, so "example.org." compares equal to no_proxy entries written
    // without it.
    if (!endpoint.host.empty() && endpoint.host.back() == '.')
        endpoint.host.pop_back();
    return endpoint;
}

bool inIpv4Range(const std::string& host, const std::string& range)
{
    const auto slash = range.find('/');
    in_addr address{}, network{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1 ||
        ::inet_pton(AF_INET, range.substr(0, slash).c_str(), &network) != 1)
        return false;
    const std::string bitsText = range.substr(slash + 1);
    if (bitsText.empty() || bitsText.size() > 2 ||
        !std::all_of(bitsText.begin(), bitsText.end(),
                     [](unsigned char c) { return std::isdigit(c); }))
        return false;
    const int bits = std::atoi(bitsText.c_str());
    if (bits > 32)
        return false;
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 0. A /0 range
    // matches every address.
    const uint32_t mask = bits == 0 ? 0u : ~uint32_t{0} << (32 - bits);
    return (ntohl(address.s_addr) & mask) == (ntohl(network.s_addr) & mask);
}

std::optional<std::string> firstSet(const EnvironmentLookup& environment,
                                    std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        auto value = environment(name);
        // A value of only blanks counts as unset, so the next name is tried. The value is returned
        // trimmed.
        if (value && !trimmed(*value).empty())
            return trimmed(*value);
    }
    return std::nullopt;
}

void addOnce(std::vector<ProxyRoute>& routes, const ProxyRoute& route)
{
    if (std::find(routes.begin(), routes.end(), route) == routes.end())
        routes.push_back(route);
}

// The remembered route is shared by every thread in the process. Each function below that touches
// it holds memoryMutex.
std::mutex memoryMutex;
std::optional<ProxyRoute> workingRoute;
} // namespace

std::string ProxyRoute::describe() const
{
    if (isDirect())
        return "direct";
    if (!hasLogin)
        return proxy;
    const auto start = authorityStart(proxy);
    return proxy.substr(0, start) + user + ":***@" + proxy.substr(start);
}

std::string redactProxyUrl(const std::string& url)
{
    const auto start = authorityStart(url);
    const auto at = loginEnd(url, start);
    if (at == std::string::npos)
        return url;
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url; // a user name alone
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

std::vector<ProxyRoute> routesFromProxyUrl(const std::string& given)
{
    std::string url = trimmed(given);
    if (url.empty())
        return {};
    const auto schemeEnd = url.find("://");
    std::string scheme = "http";
    if (schemeEnd != std::string::npos)
    {
        scheme = lowercase(url.substr(0, schemeEnd));
        url.erase(0, schemeEnd + 3);
    }
    if (scheme == "direct")
        return {ProxyRoute{}};

    ProxyRoute route;
    // The login is found before the path is cut away, because a password may hold a raw "/".
    const auto at = loginEnd(url, 0);
    if (at != std::string::npos)
    {
        const std::string login = url.substr(0, at);
        // The first colon splits user from password, so the password may contain a colon but the
        // user name may not. With no colon, the password stays empty and hasLogin is still set.
        const auto colon = login.find(':');
        route.user = percentDecoded(login.substr(0, colon));
        if (colon != std::string::npos)
            route.password = percentDecoded(login.substr(colon + 1));
        route.hasLogin = true;
        url.erase(0, at + 1);
    }
    // Only the host and port name the proxy; a path or a trailing "/" means nothing.
    const auto pathStart = url.find_first_of("/?#");
    if (pathStart != std::string::npos)
        url.erase(pathStart);
    if (url.empty())
        return {};

    std::vector<std::string> schemes;
    if (scheme == "socks")
        schemes = {"socks5", "socks4"};
    else if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
             scheme == "socks5" || scheme == "socks5h")
        schemes = {scheme};

    std::vector<ProxyRoute> routes;
    for (const auto& each : schemes)
    {
        route.proxy = each + "://" + url;
        routes.push_back(route);
    }
    return routes;
}

bool noProxyMatches(const std::string& noProxy, const std::string& givenHost, int port)
{
    // The host is normalized the same way entries are below: lower case, with IPv6 brackets and a
    // trailing dot removed.
    std::string host = lowercase(givenHost);
    if (!host.empty() && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.')
        host.pop_back();

    std::string entry;
    auto matches = [&](std::string pattern)
    {
        pattern = lowercase(trimmed(pattern));
        if (pattern.empty())
            return false;
        if (pattern == "*")
            return true;
        // -1 means the entry names no port, so it holds for any port.
        int wantedPort = -1;
        if (pattern.front() == '[')
        {
            const auto close = pattern.find(']');
            if (close == std::string::npos)
                return false;
            if (close + 1 < pattern.size() && pattern[close + 1] == ':')
                wantedPort = std::atoi(pattern.c_str() + close + 2);
            pattern = pattern.substr(1, close - 1);
        }
        else if (std::count(pattern.begin(), pattern.end(), ':') == 1)
        {
            const auto colon = pattern.find(':');
            wantedPort = std::atoi(pattern.c_str() + colon + 1);
            pattern.erase(colon);
        }
        if (wantedPort >= 0 && wantedPort != port)
            return false;
        // An entry with a slash is treated only as a CIDR range and never matches by name.
        if (pattern.find('/') != std::string::npos)
            return inIpv4Range(host, pattern);
        // Leading dots are dropped, so ".example.org" and "example.org" both cover the name and
        // its subdomains.
        while (!pattern.empty() && pattern.front() == '.')
            pattern.erase(0, 1);
        if (!pattern.empty() && pattern.back() == '.')
            pattern.pop_back();
        if (pattern.empty())
            return false;
        if (host == pattern)
            return true;
        // The character before the suffix must be a dot: "example.org" covers "a.example.org" but
        // not "badexample.org".
        return host.size() > pattern.size() &&
               host.compare(host.size() - pattern.size(), pattern.size(), pattern) == 0 &&
               host[host.size() - pattern.size() - 1] == '.';
    };
    // The appended comma ends the last entry like the others. Each comma or blank ends an entry,
    // and empty entries from repeated separators match nothing.
    for (char c : noProxy + ",")
    {
        if (c == ',' || c == ' ' || c == '\t')
        {
            if (matches(entry))
                return true;
            entry.clear();
        }
        else
            entry += c;
    }
    return false;
}

EnvironmentLookup processEnvironment()
{
    return [](const char* name) -> std::optional<std::string>
    {
        if (const char* value = std::getenv(name))
            return std::string(value);
        return std::nullopt;
    };
}

std::vector<ProxyRoute> proxyRoutesFor(const std::string& address, ProxyDiscovery& discovery,
                                       const EnvironmentLookup& environment)
{
    const Endpoint endpoint = endpointOf(address);
    // The lower-case name is looked up first.
    const auto noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"});
    const bool exempt = noProxy && noProxyMatches(*noProxy, endpoint.host, endpoint.port);

    // libproxy reads https_proxy (and, for HTTPS, http_proxy) itself, but not all_proxy,
    // nor no_proxy's "*" or subdomain rules, and a desktop's settings hide the environment.
    std::vector<ProxyRoute> fromEnvironment;
    // fromEnvironment includes http_proxy as well, so that for an exempt host, routes discovery
    // took from the environment can be recognised and skipped.
    for (const auto& names : {std::initializer_list<const char*>{"https_proxy", "HTTPS_PROXY"},
                              {"http_proxy", "HTTP_PROXY"},
                              {"all_proxy", "ALL_PROXY"}})
        if (const auto url = firstSet(environment, names))
            for (const auto& route : routesFromProxyUrl(*url))
                if (!route.isDirect())
                    fromEnvironment.push_back(route);
    auto fromTheEnvironment = [&](const ProxyRoute& route)
    {
        return std::find(fromEnvironment.begin(), fromEnvironment.end(), route) !=
               fromEnvironment.end();
    };

    std::vector<ProxyRoute> routes;
    const auto discovered = discovery.proxiesFor(address);
    bool directAllowed = discovered.empty() || exempt;
    for (const auto& url : discovered)
        for (const auto& route : routesFromProxyUrl(url))
        {
            if (route.isDirect())
                directAllowed = true;
            else if (!(exempt && fromTheEnvironment(route)))
                addOnce(routes, route);
        }

    // http_proxy counts only as libproxy reads it; curl's convention leaves it to plain HTTP.
    if (!exempt)
        for (const auto& names : {std::initializer_list<const char*>{"https_proxy", "HTTPS_PROXY"},
                                  {"all_proxy", "ALL_PROXY"}})
            if (const auto url = firstSet(environment, names))
                for (const auto& route : routesFromProxyUrl(*url))
                    if (!route.isDirect())
                        addOnce(routes, route);

    if (directAllowed || routes.empty())
        routes.push_back(ProxyRoute{});
    return routes;
}

std::vector<ProxyRoute> proxyRoutesFor(const std::string& address)
{
    // A fresh discovery object is made on every call, and the process environment is read.
    auto discovery = makeSystemProxyDiscovery();
    return proxyRoutesFor(address, *discovery, processEnvironment());
}

void rememberWorkingRoute(const ProxyRoute& route)
{
    std::lock_guard<std::mutex> lock(memoryMutex);
    // Replaces any route remembered earlier, so the last success wins.
    workingRoute = route;
}

void forgetWorkingRoute()
{
    std::lock_guard<std::mutex> lock(memoryMutex);
    workingRoute.reset();
}

std::vector<ProxyRoute> rememberedRouteFirst(std::vector<ProxyRoute> routes)
{
    std::lock_guard<std::mutex> lock(memoryMutex);
    if (!workingRoute)
        return routes;
    const auto found = std::find(routes.begin(), routes.end(), *workingRoute);
    // rotate moves only the found route to the front and keeps the rest in order: [a, b, c] with c
    // remembered becomes [c, a, b]. A remembered route that is not in the list changes nothing.
    if (found != routes.end())
        std::rotate(routes.begin(), found, found + 1);
    return routes;
}

bool useRoute(CURL* curl, const ProxyRoute& route)
{
    // Every option is still set after one fails; ok records whether all of them succeeded.
    bool ok = true;
    const auto set = [&](CURLcode code)
    {
        ok = ok && code == CURLE_OK;
    };
    // An empty exemption list stops libcurl from reading no_proxy on its own: the route
    // was chosen with it already.
    set(curl_easy_setopt(curl, CURLOPT_NOPROXY, ""));
    if (route.isDirect())
    {
        // Empty, not unset: unset, libcurl would take a proxy from the environment.
        set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
        return ok;
    }
    set(curl_easy_setopt(curl, CURLOPT_PROXY, route.proxy.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L));
    // The proxy's answer to CONNECT is not the server's answer.
    set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    // CURLAUTH_ANY lets libcurl pick among the authentication methods the proxy offers.
    if (route.hasLogin)
    {
        set(curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, route.user.c_str()));
        set(curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, route.password.c_str()));
        set(curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_ANY));
    }
    return ok;
}

// The checks run in order. The server's own answer wins over any error, so a transfer that failed
// after the response began still counts as reached. Next comes the proxy's CONNECT reply, then the
// libcurl result.
RouteVerdict judgeRoute(CURLcode result, long connectCode, bool connected, bool serverAnswered)
{
    if (serverAnswered)
        return RouteVerdict::reached;
    if (connectCode == 407)
        return RouteVerdict::proxyLogin;
    if (connectCode >= 300)
        return RouteVerdict::unreachable; // the proxy would not open the tunnel
    // A timeout before the first hop connected is blamed on the route. A timeout after it falls
    // through to the switch and becomes otherFailure.
    if (result == CURLE_OPERATION_TIMEDOUT && !connected)
        return RouteVerdict::unreachable;
    switch (result)
    {
    case CURLE_OK:
        return RouteVerdict::reached;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
        return RouteVerdict::unreachable;
    default:
        return RouteVerdict::otherFailure;
    }
}

RouteVerdict judgeRoute(CURL* curl, CURLcode result, bool serverAnswered)
{
    long connectCode = 0;
    // A value that cannot be read counts as no CONNECT answer and no connection.
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode) != CURLE_OK)
        connectCode = 0;
    curl_off_t connectTime = 0;
    if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime) != CURLE_OK)
        connectTime = 0;
    // A connect time above zero is taken to mean the first hop connected.
    return judgeRoute(result, connectCode, connectTime > 0, serverAnswered);
}
} // namespace OnlineInstaller::Core
