// Which routes a download tries: the desktop's proxies (libproxy), the environment's
// conventions, and how proxy logins are kept out of every text made for people.

#include "TempDir.h"

#include <InstallerCore/ProxyRoutes.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace
{
using OnlineInstaller::Core::ProxyRoute;
using OnlineInstaller::Core::RouteVerdict;
namespace Core = OnlineInstaller::Core;

const std::string address = "https://updates.example.com:8443/"
                            "InstallerDownload.ashx?installer=HalviumOstrel&platform=Mac64";

std::vector<std::string> described(const std::vector<ProxyRoute>& routes)
{
    std::vector<std::string> out;
    out.reserve(routes.size());
    for (const auto& route : routes)
        out.push_back(route.describe());
    return out;
}

// What libproxy would have answered.
class FixedDiscovery : public Core::ProxyDiscovery
{
public:
    explicit FixedDiscovery(std::vector<std::string> answer)
        : proxies(std::move(answer))
    {
    }
    std::vector<std::string> proxiesFor(const std::string& asked) override
    {
        EXPECT_EQ(asked, address);
        return proxies;
    }
    std::vector<std::string> proxies;
};

struct RoutesCase
{
    const char* name;
    std::vector<std::string> discovered;
    std::map<std::string, std::string> environment;
    std::vector<std::string> expected;
};

void PrintTo(const RoutesCase& c, std::ostream* out)
{
    *out << c.name;
}

class Routes : public ::testing::TestWithParam<RoutesCase>
{
};

TEST_P(Routes, InOrderWithDirectOnlyWhenAllowed)
{
    const auto& c = GetParam();
    FixedDiscovery discovery(c.discovered);
    const auto environment = [&](const char* name) -> std::optional<std::string>
    {
        const auto found = c.environment.find(name);
        if (found == c.environment.end())
            return std::nullopt;
        return found->second;
    };
    EXPECT_EQ(described(Core::proxyRoutesFor(address, discovery, environment)), c.expected);
}

const std::string q = "http://q.example:3128";
const std::string a = "http://a.example:1080";
const std::string desk = "http://desk.example:8080";

INSTANTIATE_TEST_SUITE_P(
    EnvironmentAndDesktop, Routes,
    ::testing::Values(
        RoutesCase{"nothing_anywhere", {"direct://"}, {}, {"direct"}},
        RoutesCase{"discovery_failed", {}, {}, {"direct"}},
        RoutesCase{"desktop_proxy_alone_allows_no_direct", {desk}, {}, {desk}},
        RoutesCase{"https_proxy_read_by_libproxy", {q}, {{"https_proxy", q}}, {q}},
        // A desktop set to "no proxy" hides the environment from libproxy.
        RoutesCase{"HTTPS_PROXY_beside_a_desktop_without_proxy",
                   {"direct://"},
                   {{"HTTPS_PROXY", q}},
                   {q, "direct"}},
        RoutesCase{"lowercase_wins",
                   {"direct://"},
                   {{"https_proxy", q}, {"HTTPS_PROXY", a}},
                   {q, "direct"}},
        RoutesCase{
            "all_proxy_after_https_proxy", {q}, {{"https_proxy", q}, {"ALL_PROXY", a}}, {q, a}},
        RoutesCase{"desktop_first_then_environment", {desk}, {{"all_proxy", a}}, {desk, a}},
        RoutesCase{"scheme_missing_means_http",
                   {"direct://"},
                   {{"all_proxy", "a.example:1080"}},
                   {a, "direct"}},
        RoutesCase{"empty_variable_is_unset", {"direct://"}, {{"https_proxy", " "}}, {"direct"}},
        RoutesCase{"duplicates_once", {q, q, "direct://"}, {{"https_proxy", q}}, {q, "direct"}},
        RoutesCase{"socks_means_5_then_4",
                   {"socks://s.example:1080"},
                   {},
                   {"socks5://s.example:1080", "socks4://s.example:1080"}},
        RoutesCase{"unusable_scheme_dropped", {"ftp://f.example:21", "direct://"}, {}, {"direct"}},
        RoutesCase{"no_proxy_names_the_host",
                   {"direct://"},
                   {{"https_proxy", q}, {"no_proxy", "updates.example.com"}},
                   {"direct"}},
        // libproxy misses these no_proxy forms and answers with the proxy.
        RoutesCase{"no_proxy_star", {q}, {{"https_proxy", q}, {"no_proxy", "*"}}, {"direct"}},
        RoutesCase{"no_proxy_parent_domain",
                   {q},
                   {{"https_proxy", q}, {"NO_PROXY", "localhost, Example.COM"}},
                   {"direct"}},
        RoutesCase{"no_proxy_covers_http_proxy_as_libproxy_reads_it",
                   {q},
                   {{"http_proxy", q}, {"no_proxy", "*"}},
                   {"direct"}},
        RoutesCase{"no_proxy_covers_all_proxy",
                   {"direct://"},
                   {{"all_proxy", a}, {"no_proxy", ".example.com"}},
                   {"direct"}},
        RoutesCase{
            "no_proxy_leaves_the_desktop_alone", {desk}, {{"no_proxy", "*"}}, {desk, "direct"}},
        RoutesCase{"no_proxy_other_domain",
                   {q},
                   {{"https_proxy", q}, {"no_proxy", "notexample.com,le.com"}},
                   {q}},
        RoutesCase{"no_proxy_other_port",
                   {q},
                   {{"https_proxy", q}, {"no_proxy", "updates.example.com:443"}},
                   {q}},
        RoutesCase{"login_kept_out_of_the_description",
                   {"http://alice:s3cret@q.example:3128"},
                   {},
                   {"http://alice:***@q.example:3128"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct NoProxyCase
{
    const char* list;
    const char* host;
    int port;
    bool exempt;
};

void PrintTo(const NoProxyCase& c, std::ostream* out)
{
    *out << "no_proxy=\"" << c.list << "\" " << c.host << ":" << c.port;
}

class NoProxy : public ::testing::TestWithParam<NoProxyCase>
{
};

TEST_P(NoProxy, MatchesAsCurlUsersExpect)
{
    const auto& c = GetParam();
    EXPECT_EQ(Core::noProxyMatches(c.list, c.host, c.port), c.exempt);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NoProxy,
    ::testing::Values(NoProxyCase{"", "localhost", 443, false},
                      NoProxyCase{"*", "anything.example", 443, true},
                      NoProxyCase{"localhost", "localhost", 8443, true},
                      NoProxyCase{"localhost", "localhost.evil.example", 443, false},
                      NoProxyCase{"example.com", "www.example.com", 443, true},
                      NoProxyCase{".example.com", "example.com", 443, true},
                      NoProxyCase{"example.com", "badexample.com", 443, false},
                      NoProxyCase{"EXAMPLE.com", "www.Example.COM", 443, true},
                      NoProxyCase{"a.example,  b.example", "b.example", 443, true},
                      NoProxyCase{"a.example b.example", "b.example", 443, true},
                      NoProxyCase{"host.example:8443", "host.example", 8443, true},
                      NoProxyCase{"host.example:8443", "host.example", 443, false},
                      NoProxyCase{"10.0.0.0/8", "10.20.30.40", 443, true},
                      NoProxyCase{"10.0.0.0/8", "11.0.0.1", 443, false},
                      NoProxyCase{"127.0.0.1", "127.0.0.1", 443, true},
                      NoProxyCase{"::1", "[::1]", 443, true},
                      NoProxyCase{"[::1]:8443", "::1", 8443, true},
                      NoProxyCase{"*.example.com", "www.example.com", 443, false}));

struct RedactCase
{
    const char* url;
    const char* shown;
};

void PrintTo(const RedactCase& c, std::ostream* out)
{
    *out << c.url;
}

class Redaction : public ::testing::TestWithParam<RedactCase>
{
};

TEST_P(Redaction, NeverShowsThePassword)
{
    const auto& c = GetParam();
    const auto shown = Core::redactProxyUrl(c.url);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
    // The route made from the same URL describes itself the same way, path aside.
    for (const auto& route : Core::routesFromProxyUrl(c.url))
    {
        EXPECT_EQ(route.describe().find("s3cret"), std::string::npos) << route.describe();
        EXPECT_EQ(route.proxy.find("s3cret"), std::string::npos) << route.proxy;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Redaction,
    ::testing::Values(
        RedactCase{"http://proxy:3128", "http://proxy:3128"},
        RedactCase{"http://alice:s3cret@proxy:3128", "http://alice:***@proxy:3128"},
        RedactCase{"http://alice@proxy:3128", "http://alice@proxy:3128"},
        RedactCase{"http://:s3cret@proxy:3128", "http://:***@proxy:3128"},
        RedactCase{"alice:s3cret@proxy:3128", "alice:***@proxy:3128"},
        RedactCase{"http://alice:p%40s3cret@proxy:3128/", "http://alice:***@proxy:3128/"},
        RedactCase{"http://alice:p@s3cret@proxy:3128", "http://alice:***@proxy:3128"},
        RedactCase{"http://alice:s3cret/x@proxy:3128", "http://alice:***@proxy:3128"},
        RedactCase{"socks5://alice:s3cret@proxy:1080", "socks5://alice:***@proxy:1080"},
        RedactCase{"direct://", "direct://"}));

TEST(ProxyLogin, DecodedFromTheUrlAndKeptApartFromTheProxy)
{
    struct Case
    {
        const char* url;
        const char* proxy;
        const char* user;
        const char* password;
        bool hasLogin;
    };
    for (const auto& c :
         {Case{"http://alice:s3cret@127.0.0.1:3129", "http://127.0.0.1:3129", "alice", "s3cret",
               true},
          Case{"http://al%20ice:p%40ss%3Aw%2Frd@127.0.0.1:3129/", "http://127.0.0.1:3129", "al ice",
               "p@ss:w/rd", true},
          Case{"HTTP://alice:p@ss@proxy:3128", "http://proxy:3128", "alice", "p@ss", true},
          Case{"http://alice@proxy:3128", "http://proxy:3128", "alice", "", true},
          Case{"http://proxy:3128", "http://proxy:3128", "", "", false}})
    {
        const auto routes = Core::routesFromProxyUrl(c.url);
        ASSERT_EQ(routes.size(), 1u) << c.url;
        EXPECT_EQ(routes[0].proxy, c.proxy) << c.url;
        EXPECT_EQ(routes[0].user, c.user) << c.url;
        EXPECT_EQ(routes[0].password, c.password) << c.url;
        EXPECT_EQ(routes[0].hasLogin, c.hasLogin) << c.url;
    }
}

TEST(RouteMemory, TheRouteThatWorkedGoesFirstForTheRestOfTheRun)
{
    Core::forgetWorkingRoute();
    const auto routes = Core::proxyRoutesFor(
        address, *std::make_unique<FixedDiscovery>(std::vector<std::string>{q, a, "direct://"}),
        [](const char*) { return std::optional<std::string>(); });
    EXPECT_EQ(described(Core::rememberedRouteFirst(routes)),
              (std::vector<std::string>{q, a, "direct"}));
    Core::rememberWorkingRoute(routes[2]);
    EXPECT_EQ(described(Core::rememberedRouteFirst(routes)),
              (std::vector<std::string>{"direct", q, a}));
    Core::rememberWorkingRoute(routes[1]);
    EXPECT_EQ(described(Core::rememberedRouteFirst(routes)),
              (std::vector<std::string>{a, q, "direct"}));
    // A route the list no longer holds changes nothing.
    EXPECT_EQ(described(Core::rememberedRouteFirst({routes[0], routes[2]})),
              (std::vector<std::string>{q, "direct"}));
    Core::forgetWorkingRoute();
}

TEST(RouteVerdicts, WhatAnAttemptSaysAboutItsRoute)
{
    struct Case
    {
        CURLcode result;
        long connectCode;
        bool connected;
        bool serverAnswered;
        RouteVerdict verdict;
    };
    for (const auto& c : {
             Case{CURLE_OK, 200, true, true, RouteVerdict::reached},
             Case{CURLE_PARTIAL_FILE, 200, true, true, RouteVerdict::reached},
             Case{CURLE_RECV_ERROR, 407, true, false, RouteVerdict::proxyLogin},
             Case{CURLE_RECV_ERROR, 503, true, false, RouteVerdict::unreachable},
             Case{CURLE_RECV_ERROR, 403, true, false, RouteVerdict::unreachable},
             Case{CURLE_COULDNT_CONNECT, 0, false, false, RouteVerdict::unreachable},
             Case{CURLE_COULDNT_RESOLVE_PROXY, 0, false, false, RouteVerdict::unreachable},
             Case{CURLE_PROXY, 0, true, false, RouteVerdict::unreachable},
             Case{CURLE_OPERATION_TIMEDOUT, 0, false, false, RouteVerdict::unreachable},
             Case{CURLE_OPERATION_TIMEDOUT, 200, true, false, RouteVerdict::otherFailure},
             Case{CURLE_PEER_FAILED_VERIFICATION, 200, true, false, RouteVerdict::otherFailure},
             Case{CURLE_PEER_FAILED_VERIFICATION, 0, true, false, RouteVerdict::otherFailure},
         })
        EXPECT_EQ(Core::judgeRoute(c.result, c.connectCode, c.connected, c.serverAnswered),
                  c.verdict)
            << "curl result " << c.result << ", CONNECT answered " << c.connectCode;
}

// The real libproxy, reading this process's environment; the desktop's settings come from
// a GNOME settings file of the test's own (GLib's keyfile back end).
class SystemDiscovery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name :
             {"DESKTOP_SESSION", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
              "GNOME_DESKTOP_SESSION_ID", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
              "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            cleared.push_back(std::make_unique<TestSupport::ScopedEnv>(name, nullptr));
    }
    void set(const char* name, const std::string& value)
    {
        cleared.push_back(std::make_unique<TestSupport::ScopedEnv>(name, value.c_str()));
    }
    void useGnomeSettings(const std::string& keyfile)
    {
        const std::string folder = config / "glib-2.0";
        ::mkdir(folder.c_str(), 0700);
        ::mkdir((folder + "/settings").c_str(), 0700);
        TestSupport::writeFile(folder + "/settings/keyfile", keyfile);
        set("DESKTOP_SESSION", "gnome");
        set("GSETTINGS_BACKEND", "keyfile");
        set("XDG_CONFIG_HOME", config.path());
    }
    std::vector<std::string> routes() { return described(Core::proxyRoutesFor(address)); }

    TestSupport::TempDir config;
    std::vector<std::unique_ptr<TestSupport::ScopedEnv>> cleared;
};

TEST_F(SystemDiscovery, EnvironmentConventions)
{
    EXPECT_EQ(routes(), std::vector<std::string>{"direct"});
    set("https_proxy", q);
    EXPECT_EQ(routes(), std::vector<std::string>{q});
    set("all_proxy", a);
    EXPECT_EQ(routes(), (std::vector<std::string>{q, a}));
    set("no_proxy", "example.com");
    EXPECT_EQ(routes(), std::vector<std::string>{"direct"});
}

TEST_F(SystemDiscovery, DesktopSettingsAndTheEnvironmentTogether)
{
    useGnomeSettings("[system/proxy]\nmode='manual'\nignore-hosts=['localhost']\n"
                     "[system/proxy/https]\nhost='desk.example'\nport=8080\n");
    EXPECT_EQ(routes(), std::vector<std::string>{desk});
    set("https_proxy", q);
    EXPECT_EQ(routes(), (std::vector<std::string>{desk, q}));

    // Set to no proxy, the desktop allows a direct connection after the environment's proxy.
    useGnomeSettings("[system/proxy]\nmode='none'\n");
    EXPECT_EQ(routes(), (std::vector<std::string>{q, "direct"}));
}
} // namespace
