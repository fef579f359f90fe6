#pragma once

#include <Kestrova/CLog.h>
#include <Kestrova/Filesystem.h>

#include <chrono>
#include <string>

namespace OnlineInstaller::Core
{
// Sends every record through spdlog's default logger, named name, to standard output and
// to ~/Library/Application Support/Kestrova/Logs/HVOS Online Installer/Installer_<date>.log
// (home from the user database; folders created, file appended), and connects log to
// spdlog through the proxy. Once per process, on the main thread, before anything is
// logged. Throws on failure (no home folder, file or folder that cannot be made) and
// then leaves spdlog and log as they were.
void setupLogging(CLog& log, const std::string& name);

// The same with the home folder and the time given, for tests.
void setupLogging(CLog& log, const std::string& name, const std::string& homeFolder,
                  std::chrono::system_clock::time_point now);

// The file the last successful set-up sends records to; empty before any.
Kestrova::Filesystem::path logFile();

// "YYYY.MM.DD" of now in local time.
std::string logDateStamp(std::chrono::system_clock::time_point now);

// <home>/Library/Application Support/Kestrova/Logs/HVOS Online Installer
Kestrova::Filesystem::path logFolder(const std::string& homeFolder);
} // namespace OnlineInstaller::Core
