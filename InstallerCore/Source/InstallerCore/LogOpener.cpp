/*
 * Opens the log with xdg-open. The program is found by walking PATH here rather than through a
 * shell, and each target is checked with stat before it is launched. The log file is tried first,
 * then its folder. Each failed attempt adds a note, and the notes are joined into whyNot when
 * nothing opens.
 */
#include "LogOpener.h"

#include <OstrelCore/CommandLineArguments.h>
#include <OstrelCore/Process.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

namespace OnlineInstaller::Core
{
namespace
{
// access() with X_OK tests whether this process may execute the file, beyond its mode bits.
bool isExecutableFile(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// "/var/log/a.txt" gives "/var/log", "/a.txt" gives "/", and "a.txt" gives an empty string.
std::string parentFolder(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool isFolder(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool isFile(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
} // namespace

std::optional<Kestrova::Filesystem::path> findProgramOnPath(const std::string& name)
{
    const char* value = std::getenv("PATH");
    // A name with a slash is a path, not something to look up, so it is refused.
    if (value == nullptr || name.empty() || name.find('/') != std::string::npos)
        return std::nullopt;
    const std::string folders = value;
    // Using <= lets a trailing ':' produce one last empty entry, which is then skipped.
    // "/usr/bin:/bin" yields "/usr/bin", then "/bin".
    for (std::size_t start = 0; start <= folders.size();)
    {
        auto end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const auto folder = folders.substr(start, end - start);
        // An empty or relative entry would mean the working folder: not a place to take a
        // program from.
        if (!folder.empty() && folder.front() == '/')
        {
            const auto candidate = folder + "/" + name;
            if (isExecutableFile(candidate))
                return Kestrova::Filesystem::path(candidate);
        }
        // After the last entry, end + 1 passes the size and ends the loop.
        start = end + 1;
    }
    return std::nullopt;
}

OpenedLog openLog(const Kestrova::Filesystem::path& logFile)
{
    OpenedLog result;
    const auto opener = findProgramOnPath("xdg-open");
    if (!opener)
    {
        result.whyNot = "xdg-open was not found on PATH";
        return result;
    }

    const std::string& file = logFile.string();
    std::string note;
    // The file comes first, then its folder. An absolute file always has an absolute parent.
    for (const auto& target : {file, parentFolder(file)})
    {
        // Only absolute paths: the opener must never read one as an option of its own.
        if (target.empty() || target.front() != '/')
        {
            // A relative or empty file also has a relative or empty parent, so the folder is not
            // tried.
            note += (note.empty() ? "" : "; ") + std::string("no log file is known");
            break;
        }
        // The file must be a regular file and the folder a directory.
        if (target == file ? !isFile(target) : !isFolder(target))
        {
            note += (note.empty() ? "" : "; ") + target + " does not exist";
            continue;
        }
        try
        {
            OstrelCore::CommandLineArguments arguments;
            arguments.emplace_back(target);
            // A launch that throws is noted, and the folder is tried next.
            OstrelCore::Process::launchProcess(*opener, arguments);
            result.opened = target;
            return result;
        }
        catch (const std::exception& e)
        {
            note += (note.empty() ? "" : "; ") + opener->string() + " " + target + ": " + e.what();
        }
    }
    // Example: "/x/log.txt does not exist; /x does not exist".
    result.whyNot = note;
    return result;
}
} // namespace OnlineInstaller::Core
