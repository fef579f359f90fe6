// The download task behind real proxies: Debian's squid started by the test (open, and
// asking for a login), a proxy nobody runs, and one that intercepts TLS. The routes come
// from this process's environment, as a user's machine would name them. Runs in the mount
// namespace that trusts the test authority (scripts/with-test-ca.sh).

#include "DownloadRecorder.h"
#include "LocalServers.h"
#include "TempDir.h"

#include <InstallerCore/Download.h>
#include <InstallerCore/ProxyRoutes.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace
{
using OnlineInstaller::Core::FailureKind;
using TestSupport::SquidProxy;
using TestSupport::TempDir;
using TestSupport::UpdateServer;

const std::string password = "p@ss:w/rd-s3cret";
const std::string encodedPassword = "p%40ss%3Aw%2Frd-s3cret";

struct Fetched
{
    bool ok = false;
    std::optional<OnlineInstaller::Core::TransferFailure> failure;
    std::string body;
    bool resumed = false;
    int waits = 0;
};

class ThroughProxy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (const char* name :
             {"DESKTOP_SESSION", "XDG_CURRENT_DESKTOP", "KDE_FULL_SESSION",
              "GNOME_DESKTOP_SESSION_ID", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
              "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.push_back(std::make_unique<TestSupport::ScopedEnv>(name, nullptr));
        OnlineInstaller::Core::forgetWorkingRoute();
    }
    void TearDown() override { OnlineInstaller::Core::forgetWorkingRoute(); }

    void set(const char* name, const std::string& value)
    {
        environment.push_back(std::make_unique<TestSupport::ScopedEnv>(name, value.c_str()));
    }

    Fetched fetch(const UpdateServer& server)
    {
        TempDir dir;
        TestSupport::DownloadRecorder recorder;
        const juce::File target(dir / "archive.zip");
        auto task = OnlineInstaller::Core::downloadToFile(server.address(), target, &recorder,
                                                          TestSupport::quickOptions());
        Fetched fetched;
        if (task == nullptr || !recorder.waitFinished())
        {
            ADD_FAILURE() << "the download did not end";
            return fetched;
        }
        fetched.ok = recorder.finishedOutcomes() == std::vector<bool>{true};
        fetched.failure = task->failure();
        fetched.body = TestSupport::readFile(target.getFullPathName().toStdString());
        fetched.resumed = task->wasResumed();
        fetched.waits = recorder.waits;
        return fetched;
    }

    std::string tunnel(const UpdateServer& server, const char* status = "TCP_TUNNEL/200",
                       const char* user = "-")
    {
        return std::string(status) + " localhost:" + std::to_string(server.port) + " " + user;
    }

    const std::string body = randomBytes(1024 * 1024 + 17);

    static std::string randomBytes(size_t size)
    {
        std::string bytes(size, '\0');
        unsigned value = 7;
        for (auto& c : bytes)
            c = static_cast<char>((value = value * 1103515245u + 12345u) >> 16);
        return bytes;
    }

    std::vector<std::unique_ptr<TestSupport::ScopedEnv>> environment;
};

TEST_F(ThroughProxy, HttpsProxyVariableAndNoProxyAroundIt)
{
    UpdateServer server(body);
    SquidProxy squid;
    set("https_proxy", squid.url());
    auto fetched = fetch(server);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.body, body);
    EXPECT_EQ(squid.tunnels(), std::vector<std::string>{tunnel(server)});

    set("no_proxy", "localhost");
    fetched = fetch(server);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.body, body);
    EXPECT_EQ(squid.tunnels().size(), 1u) << "no_proxy goes around the proxy";
}

TEST_F(ThroughProxy, LoginFromTheProxyUrl)
{
    UpdateServer server(body);
    SquidProxy squid("alice", password);
    set("https_proxy", squid.url("alice:" + encodedPassword));
    const auto fetched = fetch(server);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.body, body);
    const auto tunnels = squid.tunnels();
    EXPECT_NE(std::find(tunnels.begin(), tunnels.end(), tunnel(server, "TCP_TUNNEL/200", "alice")),
              tunnels.end())
        << ::testing::PrintToString(tunnels);
}

TEST_F(ThroughProxy, AProxyAskingForALoginEndsTheDownloadAtOnce)
{
    UpdateServer server(body);
    SquidProxy squid("alice", password);
    for (const std::string& login : {std::string(), "alice:wrong-" + encodedPassword})
    {
        set("https_proxy", squid.url(login));
        const auto fetched = fetch(server);
        EXPECT_FALSE(fetched.ok) << login;
        ASSERT_TRUE(fetched.failure) << login;
        EXPECT_EQ(fetched.failure->cause.kind, FailureKind::proxyLogin) << fetched.failure->text;
        EXPECT_EQ(fetched.waits, 0) << "no retry: a login will not appear by itself";
        EXPECT_EQ(fetched.failure->text.find("s3cret"), std::string::npos) << fetched.failure->text;
        EXPECT_NE(fetched.failure->text.find("127.0.0.1:" + std::to_string(squid.port)),
                  std::string::npos)
            << "the failure names the proxy: " << fetched.failure->text;
    }
    for (const auto& line : squid.tunnels(2))
        EXPECT_EQ(line.rfind("TCP_DENIED/407 ", 0), 0u) << line;
}

// A listening socket that counts nothing but whether anyone knocked.
class Doorbell
{
public:
    explicit Doorbell(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 8) == 0;
    }
    ~Doorbell() { ::close(fd); }
    bool rang() const
    {
        const int client = ::accept(fd, nullptr, nullptr);
        if (client < 0)
            return false;
        ::close(client);
        return true;
    }
    bool listening = false;

private:
    int fd = -1;
};

TEST_F(ThroughProxy, ADeadProxyFallsThroughAndTheRouteThatWorkedIsKept)
{
    UpdateServer server(body);
    SquidProxy squid;
    const int deadPort = TestSupport::freeLoopbackPort();
    set("https_proxy", "http://127.0.0.1:" + std::to_string(deadPort));
    set("all_proxy", squid.url());
    auto fetched = fetch(server);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.body, body);
    EXPECT_EQ(squid.tunnels(), std::vector<std::string>{tunnel(server)});

    // The dead proxy's port now answers; the next download of the run does not ask it.
    Doorbell doorbell(deadPort);
    ASSERT_TRUE(doorbell.listening);
    fetched = fetch(server);
    EXPECT_TRUE(fetched.ok);
    EXPECT_FALSE(doorbell.rang());
    EXPECT_EQ(squid.tunnels(2).size(), 2u);
}

TEST_F(ThroughProxy, OnlyDeadProxiesAreNoConnectionAndADirectRouteIsTakenWhereAllowed)
{
    UpdateServer server(body);
    const std::string dead =
        "http://alice:s3cret@127.0.0.1:" + std::to_string(TestSupport::freeLoopbackPort());
    set("https_proxy", dead);
    auto fetched = fetch(server);
    ASSERT_TRUE(fetched.failure);
    EXPECT_EQ(fetched.failure->cause.kind, FailureKind::noConnection) << fetched.failure->text;
    EXPECT_EQ(fetched.failure->text.find("s3cret"), std::string::npos) << fetched.failure->text;

    // all_proxy is not libproxy's: it answers "direct" and the direct route follows.
    environment.clear();
    SetUp();
    set("all_proxy", dead);
    fetched = fetch(server);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.body, body);
}

TEST_F(ThroughProxy, TlsStaysEndToEnd)
{
    // A proxy that answers in the server's place with its own certificate is refused as
    // a server without one would be.
    UpdateServer server(body);
    TestSupport::InterceptingProxy interceptor;
    set("https_proxy", interceptor.url());
    const auto fetched = fetch(server);
    EXPECT_FALSE(fetched.ok);
    ASSERT_TRUE(fetched.failure);
    EXPECT_EQ(fetched.failure->cause.kind, FailureKind::untrustedCertificate)
        << fetched.failure->text;
    EXPECT_EQ(fetched.body.find("intercepted"), std::string::npos);
}

TEST_F(ThroughProxy, RetriesResumeThroughTheProxy)
{
    UpdateServer server(body, {"--drop-at", std::to_string(body.size() / 2)});
    SquidProxy squid;
    set("https_proxy", squid.url());
    const auto fetched = fetch(server);
    EXPECT_TRUE(fetched.ok);
    EXPECT_EQ(fetched.body, body);
    EXPECT_TRUE(fetched.resumed);
    EXPECT_EQ(squid.tunnels(2).size(), 2u) << "the second request went through the proxy too";
}
} // namespace
