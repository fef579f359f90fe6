/*
 * Implements spdlog log capture, argv building for spawning, and small text builders for tests.
 * LogCapture replaces spdlog's default logger with one that writes into a LogSink, and puts the
 * previous logger back when it goes. LogSink keeps each formatted record. argumentVector feeds
 * posix_spawn, and runOnlyArguments lets a test rerun one disabled test of this program as a
 * child.
 */
#include "TestSupport.h"

#include <Kestrova/ExecutablePath.h>

namespace TestSupport
{
std::vector<std::string> LogSink::lines()
{
    // base_sink holds the same mutex while calling sink_it_, so copying here cannot race with a
    // thread that is logging.
    std::lock_guard<std::mutex> lock(mutex_);
    return written;
}

std::string LogSink::text()
{
    std::string all;
    for (const auto& line : lines())
        all += line + "\n";
    return all;
}

int LogSink::count(const std::string& fragment)
{
    const auto all = text();
    int n = 0;
    // The search resumes one past each hit, so overlapping matches count: "aa" in "aaa" counts 2.
    for (auto at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + 1))
        ++n;
    return n;
}

void LogSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t buffer;
    formatter_->format(msg, buffer);
    std::string line = fmt::to_string(buffer);
    // The formatter appends a line end; stripping it lets text() add exactly one "\n" per record.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    written.push_back(std::move(line));
}

LogCapture::LogCapture(const std::string& pattern, const std::string& loggerName)
    : records(std::make_shared<LogSink>())
    , previous(spdlog::default_logger())
{
    auto logger = std::make_shared<spdlog::logger>(loggerName, records);
    logger->set_pattern(pattern);
    // Trace lets records of every level through, whatever level the code under test uses.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(previous);
}

std::vector<char*> argumentVector(std::vector<std::string>& texts)
{
    std::vector<char*> argv;
    // One extra slot for the terminating null pointer. data() pointers stay valid only while the
    // strings are unchanged.
    argv.reserve(texts.size() + 1);
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    return argv;
}

std::vector<std::string> runOnlyArguments(const std::string& disabledTest)
{
    return {Kestrova::executablePath(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=" + disabledTest};
}

std::string infoPlist(const std::string& dictBody)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           dictBody + "</dict>\n</plist>\n";
}

std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& strings)
{
    std::string body;
    for (const auto& [key, value] : strings)
        body += "  <key>" + key + "</key>\n  <string>" + value + "</string>\n";
    return infoPlist(body);
}
} // namespace TestSupport
