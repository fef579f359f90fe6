#pragma once

// One set of logger defaults for the whole process, loggers made from them on first use,
// and the proxy through which the legacy CLog reaches spdlog.

#include <Kestrova/CLog.h>
#include <Kestrova/ExceptionFormat.h>
#include <Kestrova/Filesystem.h>

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace spdlogex
{
struct LoggerDefaults
{
    std::string applicationName;
    std::string defaultLoggerName;
    spdlog::level::level_enum level = spdlog::level::info;
    std::string pattern = "[%d.%m.%Y %R] [%=20n] [%=8l] [PID %P TID %t] %v";
    bool async = false;
    // Records at this level and above are flushed to every sink as they are written.
    spdlog::level::level_enum flushLevel = spdlog::level::off;
    // Shared by every logger, so they must be the mutex-protected (_mt) sinks.
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

struct DefaultsInstance
{
    inline static std::mutex mutex;
    inline static std::optional<LoggerDefaults> defaults;

    // A copy of the stored defaults; throws std::runtime_error before initalize has run.
    static LoggerDefaults get();
};

// Stores the defaults and installs the logger defaultLoggerName as spdlog's default
// logger. Once per process, from one thread, before anyone asks for a logger; a second
// call throws std::runtime_error and changes nothing.
void initalize(const LoggerDefaults& defaults);

// The registered logger of that name, made from the stored defaults the first time.
// Throws std::runtime_error before initalize has run.
std::shared_ptr<spdlog::logger> logger(const std::string& name);
} // namespace spdlogex

namespace OstrelCore::Logging
{
// Answers CLog's requests from the spdlog side, through the logger "Core".
class SpdlogProxy : public ICLogRequestHandler
{
public:
    SpdlogProxy() = default;
    ~SpdlogProxy() override = default;

    // Throws std::out_of_range for a grade with no spdlog level (4, 6, anything unknown).
    void logMessage(CLogLevel level, const std::string& message) override;
    // Any debug-or-finer level answers 9, the most verbose grade.
    CLogLevel getLogLevel() override;
    Kestrova::Filesystem::path getLogDirectory() override { return logDirectory; }

    void setLogDirectory(const Kestrova::Filesystem::path& directory) { logDirectory = directory; }

private:
    Kestrova::Filesystem::path logDirectory;
};

// The process's one proxy, shared by every unit.
inline SpdlogProxy _spdlogProxy;

// The spdlog level a CLog grade stands for; std::out_of_range when it stands for none.
spdlog::level::level_enum spdlogLevelFor(CLogLevel level);
} // namespace OstrelCore::Logging
