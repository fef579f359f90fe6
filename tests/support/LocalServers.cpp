/*
 * Starts and stops the helper processes that network tests talk to: a Python HTTPS update server,
 * a Python intercepting proxy, and squid driven by a shell script. The two Python servers are
 * spawned directly. Each writes its bound port to a ready file in its TempDir, which the
 * constructor polls for about 10 s. Their destructors send SIGTERM and reap the child. squid is
 * started and stopped through runProgram, which spawns a program without a shell and collects its
 * standard output, and it takes its port from freeLoopbackPort. requests() and tunnels() parse the
 * servers' log files, rereading them until enough lines appear or time runs out.
 */
#include "LocalServers.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to every posix_spawn so children inherit the test's current environment, including
// variables changed by ScopedEnv.
extern char** environ;

namespace TestSupport
{
namespace
{
using TestSupport::argumentVector;

// Every SquidProxy call runs this script with "start" or "stop" and the squid folder inside its
// TempDir.
const std::string squidScript = std::string(OSTREL_SOURCE_DIR) + "/scripts/squid-test-proxy.sh";
} // namespace

UpdateServer::UpdateServer(const std::string& body, std::vector<std::string> options,
                           const char* fixedPort)
{
    const std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    // Both installer names get the same body, so either address() name downloads identical bytes.
    writeFile(root + "/HalviumOstrel.zip", body);
    writeFile(root + "/HalviumOstrelTest.zip", body);
    const std::string ca = std::string(OSTREL_BINARY_DIR) + "/test-ca";
    // posix_spawn, unlike posix_spawnp, does no PATH lookup, so the interpreter is named by
    // absolute path. With the default fixedPort "0", the real port is known only from the ready
    // file read below.
    std::vector<std::string> args{"/usr/bin/python3",
                                  std::string(OSTREL_SOURCE_DIR) +
                                      "/tools/update-server/ostrel-update-server",
                                  "--root",
                                  root,
                                  "--port",
                                  fixedPort,
                                  "--cert",
                                  ca + "/server.pem",
                                  "--key",
                                  ca + "/server.key",
                                  "--log",
                                  dir / "requests.log",
                                  "--ready-file",
                                  dir / "ready"};
    // Fault-mode options go after the fixed flags.
    args.insert(args.end(), options.begin(), options.end());
    // argv points into the strings of args, so args must stay unchanged until posix_spawn has
    // returned.
    auto argv = argumentVector(args);
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start the update server");
    // Up to 200 checks 50 ms apart, about 10 s. readFile gives an empty string while the file does
    // not yet exist.
    for (int i = 0; i < 200 && readFile(dir / "ready").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // atoi yields 0 for empty or non-numeric text, so a server that never reported a port fails
    // the check below.
    port = std::atoi(readFile(dir / "ready").c_str());
    if (port <= 0)
        throw std::runtime_error("the update server did not start");
}

// waitpid after SIGTERM collects the child's exit so no zombie process is left behind.
UpdateServer::~UpdateServer()
{
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

std::string UpdateServer::address(const char* name) const
{
    return "https://localhost:" + std::to_string(port) +
           "/InstallerDownload.ashx?installer=" + name + "&platform=Mac64";
}

std::vector<ServedRequest> UpdateServer::requests(size_t count) const
{
    // Reparses the whole log on each call, so every poll sees all lines written so far.
    const auto logged = [this]
    {
        std::vector<ServedRequest> all;
        std::istringstream lines(readFile(dir / "requests.log"));
        for (std::string line; std::getline(lines, line);)
        {
            std::istringstream fields(line);
            std::string time, client, method, path, extra;
            ServedRequest request;
            // time, client, method and path are read only to skip them. "t c GET /a 206 1024
            // range=bytes=0-99" gives status "206", sent 1024 and range "bytes=0-99".
            fields >> time >> client >> method >> path >> request.status >> request.sent;
            // rfind at position 0 is a prefix test. substr(6) removes the six characters of
            // "range=".
            if (fields >> extra && extra.rfind("range=", 0) == 0)
                request.range = extra.substr(6);
            all.push_back(request);
        }
        return all;
    };
    auto all = logged();
    // Up to 100 rereads 50 ms apart, about 5 s. With count 0 the first read is returned at once.
    // After the last try the result may still hold fewer than count entries.
    for (int i = 0; i < 100 && all.size() < count; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        all = logged();
    }
    return all;
}

InterceptingProxy::InterceptingProxy()
{
    const std::string key = dir / "key.pem";
    const std::string cert = dir / "cert.pem";
    // Makes a one-day, self-signed P-256 certificate for localhost. -nodes leaves the key
    // unencrypted so the proxy can load it without a passphrase.
    if (runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-subj",
                    "/CN=localhost", "-days", "1", "-addext", "subjectAltName=DNS:localhost"}) != 0)
        throw std::runtime_error("openssl req failed");
    std::vector<std::string> args{"/usr/bin/python3",
                                  std::string(OSTREL_SOURCE_DIR) +
                                      "/tests/support/intercepting-proxy.py",
                                  "--cert", cert, "--key", key, "--ready-file", dir / "ready"};
    auto argv = argumentVector(args);
    // Same spawn and ready-file handshake as UpdateServer.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start the intercepting proxy");
    for (int i = 0; i < 200 && readFile(dir / "ready").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = std::atoi(readFile(dir / "ready").c_str());
    if (port <= 0)
        throw std::runtime_error("the intercepting proxy did not start");
}

InterceptingProxy::~InterceptingProxy()
{
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

int runProgram(const std::vector<std::string>& arguments, std::string* output)
{
    // Copied because argumentVector needs mutable strings.
    std::vector<std::string> args = arguments;
    auto argv = argumentVector(args);
    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends from leaking into the child past exec. The dup2 onto
    // descriptor 1 below gives the child a stdout without that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t child = -1;
    // The spawn result is kept rather than thrown at once, so the pipe is still closed on failure.
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // read returns 0 only once no write end remains open. That needs the parent's copy closed
    // above and the child to have exited or closed its stdout.
    std::string text;
    char buffer[4096];
    // Skipped entirely when spawning failed. EINTR retries the read, and any other error ends
    // reading with what was gathered.
    for (ssize_t got; spawned == 0 && (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;)
    {
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        else if (errno != EINTR)
            break;
    }
    ::close(pipeFds[0]);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + arguments.front());
    int status = 0;
    ::waitpid(child, &status, 0);
    if (output != nullptr)
        *output = text;
    // A normal exit gives its code; a signal gives 128 plus its number, so a SIGKILL (9) returns
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // When socket failed, fd < 0 short-circuits before bind is called.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(address.sin_port);
}

SquidProxy::SquidProxy()
{
    start({});
}

SquidProxy::SquidProxy(const std::string& user, const std::string& password)
{
    // The password goes to openssl through a file, not its command line.
    const std::string plain = dir / "plain";
    // Written with a trailing newline and removed once hashed.
    writeFile(plain, password + "\n");
    std::string hash;
    // -apr1 yields the Apache MD5 hash used in htpasswd-style files.
    if (runProgram({"/usr/bin/openssl", "passwd", "-apr1", "-in", plain}, &hash) != 0)
        throw std::runtime_error("openssl passwd failed");
    ::unlink(plain.c_str());
    // Removes the line end openssl prints, so the password file holds exactly user:hash on one
    // line.
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    const std::string file = dir / "passwords";
    writeFile(file, user + ":" + hash + "\n");
    start(file);
}

void SquidProxy::start(const std::string& passwordFile)
{
    // squid runs as its own user, which must reach its folder.
    ::chmod(dir.path().c_str(), 0755);
    // Each attempt asks for a new port. The first attempt whose script exits 0 keeps its port in
    // the port member.
    for (int tries = 0; tries < 3; ++tries)
    {
        port = freeLoopbackPort();
        std::vector<std::string> args{squidScript, "start", dir / "squid", std::to_string(port)};
        // An empty passwordFile means squid is started without authentication.
        if (!passwordFile.empty())
            args.push_back(passwordFile);
        std::string output;
        if (runProgram(args, &output) == 0)
            return;
    }
    throw std::runtime_error("squid did not start; see " + (dir / "squid/cache.log"));
}

SquidProxy::~SquidProxy()
{
    // Exceptions are turned into a test failure here, since one escaping a destructor would
    // terminate the process. The stop script's exit status is not checked.
    try
    {
        runProgram({squidScript, "stop", dir / "squid"});
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "squid did not stop: " << e.what();
    }
}

std::string SquidProxy::url(const std::string& login) const
{
    return "http://" + (login.empty() ? std::string() : login + "@") +
           "127.0.0.1:" + std::to_string(port);
}

std::vector<std::string> SquidProxy::tunnels(size_t expected) const
{
    // One deadline for all passes, so the wait is bounded however long each reread takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;)
    {
        // Lines: time elapsed client status/code bytes method target user hierarchy type
        std::vector<std::string> out;
        std::istringstream log(readFile(dir / "squid/access.log"));
        for (std::string line; std::getline(log, line);)
        {
            std::istringstream fields(line);
            std::string time, elapsed, client, status, bytes, method, target, user;
            fields >> time >> elapsed >> client >> status >> bytes >> method >> target >> user;
            // Each kept line looks like "TCP_TUNNEL/200 localhost:8443 -". The fields after user
            // are not read.
            if (method == "CONNECT")
                out.push_back(status + " " + target + " " + user);
        }
        // Returns once expected lines are present or the deadline has passed, so the result may
        // hold fewer than expected.
        if (out.size() >= expected || std::chrono::steady_clock::now() >= deadline)
            return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
} // namespace TestSupport
