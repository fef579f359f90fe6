#pragma once

// Helpers the test programs share: capturing log records, writing an Info.plist, and
// printing versions in failure messages.

#include <OstrelCore/Version.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace OstrelCore
{
// GoogleTest prints a Version as its text instead of its bytes.
inline void PrintTo(const Version& v, std::ostream* os)
{
    *os << v.toString();
}
} // namespace OstrelCore

namespace TestSupport
{
// Keeps every formatted record, without its line end.
class LogSink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    std::vector<std::string> lines();
    // Every record followed by a line end, as a stream sink would have written them.
    std::string text();
    // How many times fragment occurs in text().
    int count(const std::string& fragment);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<std::string> written;
};

// Makes spdlog's default logger write into a LogSink for the object's lifetime, at every
// level, with the given pattern and logger name.
class LogCapture
{
public:
    explicit LogCapture(const std::string& pattern = "%v", const std::string& loggerName = "test");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return records->lines(); }
    std::string text() const { return records->text(); }
    int count(const std::string& fragment) const { return records->count(fragment); }

private:
    std::shared_ptr<LogSink> records;
    std::shared_ptr<spdlog::logger> previous;
};

// Pointers to the texts with a null pointer after them, for execve and posix_spawn; valid as
// long as texts stays unchanged.
std::vector<char*> argumentVector(std::vector<std::string>& texts);
// This test program's own path and the arguments that make it run the one (disabled) test
// named, as a child the calling test watches.
std::vector<std::string> runOnlyArguments(const std::string& disabledTest);

// An Info.plist document whose top-level dictionary holds dictBody as it stands.
std::string infoPlist(const std::string& dictBody);
// An Info.plist document with the given keys and string values, in order.
std::string infoPlist(const std::vector<std::pair<std::string, std::string>>& strings);
} // namespace TestSupport
