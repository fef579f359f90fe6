/*
 * Keeps one process-wide set of logger defaults and builds named spdlog loggers from it on first
 * request. initalize stores a copy of the defaults under DefaultsInstance::mutex and starts
 * spdlog's thread pool when async is set. It then asks logger for defaultLoggerName, so that
 * logger is made and installed as spdlog's default. logger serialises creation with its own lock
 * and reads the defaults through DefaultsInstance::get. It hands back a logger spdlog already has
 * under that name, or else builds one over the shared sinks and registers it. SpdlogProxy turns
 * CLog grades into spdlog levels through levelMap and writes to the logger "Core".
 */
#include "Spdlog_Config.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>

#include <map>
#include <stdexcept>

namespace spdlogex
{
// The check and the read each take the lock, and the throw happens outside it. The result is
// returned by value, so callers keep their own copy of the defaults rather than a reference into
// the optional.
LoggerDefaults DefaultsInstance::get()
{
    bool initialised = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        initialised = defaults.has_value();
    }
    if (!initialised)
        throw std::runtime_error(
            "spdlog not initialized, need to call spdlogex::initialize() before using loggers");
    std::lock_guard<std::mutex> lock(mutex);
    return *defaults;
}

// The early check throws before any state changes, so a second call leaves the stored defaults and
// the thread pool as they were.
void initalize(const LoggerDefaults& defaults)
{
    {
        std::lock_guard<std::mutex> lock(DefaultsInstance::mutex);
        if (DefaultsInstance::defaults.has_value())
            throw std::runtime_error("spdlogex::initialize() called more than once");
    }
    // The pool must exist before the first async logger is built, because logger passes
    // spdlog::thread_pool() to each one. Here it gets a queue of 8192 records and one worker
    // thread.
    if (defaults.async)
        spdlog::init_thread_pool(8192, 1);
    LoggerDefaults copy = defaults;
    {
        std::lock_guard<std::mutex> lock(DefaultsInstance::mutex);
        DefaultsInstance::defaults = std::move(copy);
    }
    // This runs only after the defaults are stored. logger calls DefaultsInstance::get, which
    // would throw if the defaults were still empty.
    spdlog::set_default_logger(logger(defaults.defaultLoggerName));
}

std::shared_ptr<spdlog::logger> logger(const std::string& name)
{
    // Lock order: this lock first, DefaultsInstance::mutex inside it.
    static std::mutex creationLock;
    // Without this lock, two callers could both miss the spdlog::get lookup for one name and both
    // try to register a logger under it.
    std::lock_guard<std::mutex> lock(creationLock);

    // Asked first, so nothing is handed out before initialisation.
    const LoggerDefaults defaults = DefaultsInstance::get();

    // A logger already registered under this name is returned as it is, and the defaults are not
    // applied to it again.
    if (auto existing = spdlog::get(name))
        return existing;

    std::shared_ptr<spdlog::logger> made;
    // With the block policy, a full queue makes the logging thread wait rather than drop records.
    if (defaults.async)
        made = std::make_shared<spdlog::async_logger>(name, defaults.sinks.begin(),
                                                      defaults.sinks.end(), spdlog::thread_pool(),
                                                      spdlog::async_overflow_policy::block);
    else
        made = std::make_shared<spdlog::logger>(name, defaults.sinks.begin(), defaults.sinks.end());

    made->set_level(defaults.level);
    made->flush_on(defaults.flushLevel);
    // An empty pattern leaves the logger with spdlog's own formatter. Any other pattern is applied
    // with timestamps in local time.
    if (!defaults.pattern.empty())
        made->set_pattern(defaults.pattern, spdlog::pattern_time_type::local);

    spdlog::register_logger(made);
    return made;
}
} // namespace spdlogex

namespace OstrelCore::Logging
{
namespace
{
// Grades 4 and 6 have no entry, so at() throws std::out_of_range for them. Grades 7, 8 and 9 all
// map to debug.
const std::map<CLogLevel, spdlog::level::level_enum> levelMap = {
    {static_cast<CLogLevel>(0), spdlog::level::off},
    {static_cast<CLogLevel>(1), spdlog::level::critical},
    {static_cast<CLogLevel>(2), spdlog::level::err},
    {static_cast<CLogLevel>(3), spdlog::level::warn},
    {static_cast<CLogLevel>(5), spdlog::level::info},
    {static_cast<CLogLevel>(7), spdlog::level::debug},
    {static_cast<CLogLevel>(8), spdlog::level::debug},
    {static_cast<CLogLevel>(9), spdlog::level::debug},
};

const char* const coreLoggerName = "Core";
} // namespace

spdlog::level::level_enum spdlogLevelFor(CLogLevel level)
{
    return levelMap.at(level);
}

void SpdlogProxy::logMessage(CLogLevel level, const std::string& message)
{
    // The grade is looked up before the logger is fetched, so an unknown grade throws before
    // anything is written.
    const auto spdlogLevel = levelMap.at(level);
    // A string_view is written as it stands, never read as a format string.
    spdlogex::logger(coreLoggerName)
        ->log(spdlog::source_loc{}, spdlogLevel,
              spdlog::string_view_t(message.data(), message.size()));
}

CLogLevel SpdlogProxy::getLogLevel()
{
    const auto current = spdlogex::logger(coreLoggerName)->level();
    // No grade stands for trace; it is reported as the most verbose grade there is.
    if (current == spdlog::level::debug || current == spdlog::level::trace)
        return static_cast<CLogLevel>(9);
    // The map is scanned in key order and the first grade with that level wins. For example, err
    // answers 2 and info answers 5. A level that matches no entry falls through to 0.
    for (const auto& [grade, mapped] : levelMap)
    {
        if (mapped == current)
            return grade;
    }
    return static_cast<CLogLevel>(0);
}
} // namespace OstrelCore::Logging
