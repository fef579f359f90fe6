#pragma once

#include <Kestrova/Filesystem.h>

#include <optional>
#include <string>

namespace OnlineInstaller::Core
{
struct OpenedLog
{
    // What was handed to the opener: the log file, or its folder; empty when neither.
    Kestrova::Filesystem::path opened;
    // Why nothing could be opened, one line per attempt; empty when something was.
    std::string whyNot;
};

// Opens the log file with the desktop's default application: "xdg-open" from PATH, started
// detached like any application (never through a shell), with the path as its one
// argument. When the file is missing or the opener cannot be started for it, the file's
// folder is opened instead.
OpenedLog openLog(const Kestrova::Filesystem::path& logFile);

// The first executable regular file of that name in the folders of PATH (absolute folders
// only), or nothing.
std::optional<Kestrova::Filesystem::path> findProgramOnPath(const std::string& name);
} // namespace OnlineInstaller::Core
