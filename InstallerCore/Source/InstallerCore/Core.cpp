#include "Core.h"

#include <Kestrova/CException.h>
#include <Kestrova/Log.h>
#include <OstrelCore/Spdlog_Config.h>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace OnlineInstaller::Core
{
namespace
{
[[noreturn]] void throwNoHomeFolder()
{
    throw Kestrova::CException(
        Kestrova::Log::formatStringMessage("Could not retrieve home directory for user %d",
                                           static_cast<int>(::getuid())),
        Kestrova::kErrorCode);
}

std::mutex logFileMutex;
std::string currentLogFile;
} // namespace

Kestrova::Filesystem::path logFile()
{
    std::lock_guard<std::mutex> lock(logFileMutex);
    return Kestrova::Filesystem::path(currentLogFile);
}

std::string logDateStamp(std::chrono::system_clock::time_point now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return fmt::format("{y}.{m:02}.{d:02}", fmt::arg("y", local.tm_year + 1900),
                       fmt::arg("m", local.tm_mon + 1), fmt::arg("d", local.tm_mday));
}

Kestrova::Filesystem::path logFolder(const std::string& homeFolder)
{
    const std::string base = homeFolder + "/" + "Library" + "/" + "Application Support" + "/" +
                             "Kestrova" + "/" + "Logs";
    return Kestrova::Filesystem::path(base) / "HVOS Online Installer";
}

void setupLogging(CLog& log, const std::string& name)
{
    const auto now = std::chrono::system_clock::now();
    const std::string home = CLog::UserHomeFolder();
    if (home.empty())
        throwNoHomeFolder();
    setupLogging(log, name, home, now);
}

void setupLogging(CLog& log, const std::string& name, const std::string& homeFolder,
                  std::chrono::system_clock::time_point now)
{
    // The stamp is taken once: a run past midnight keeps the file of the day it started.
    const std::string stamp = logDateStamp(now);
    if (homeFolder.empty())
        throwNoHomeFolder();

    const Kestrova::Filesystem::path folder = logFolder(homeFolder);
    const std::string file = folder.string() + "/" + "Installer_" + stamp + ".log";

    spdlogex::LoggerDefaults defaults;
    defaults.pattern = "[%H:%M:%S] [%=12n] [%l] %v";
    defaults.defaultLoggerName = name;
    defaults.applicationName = name;
    defaults.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // Opens (and creates the folders of) the file now, appending; throws spdlog_ex
    // "Failed opening file ..." before anything is initialised.
    defaults.sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false));
    defaults.level = spdlog::level::info;
    // A failure must reach the file even when the program is killed right after it.
    defaults.flushLevel = spdlog::level::err;

    spdlogex::initalize(defaults);
    spdlog::flush_every(std::chrono::seconds(5));

    // Stored before the proxy is installed, so no reader sees it change.
    OstrelCore::Logging::_spdlogProxy.setLogDirectory(folder);
    log.SetRequestHandler(&OstrelCore::Logging::_spdlogProxy);

    std::lock_guard<std::mutex> lock(logFileMutex);
    currentLogFile = file;
}
} // namespace OnlineInstaller::Core
