#pragma once

// The legacy file logger. In this program it writes nothing itself: it works out its own
// per-process log path, prunes week-old logs from that folder when it is built, and holds an
// exchangeable back end (the spdlog proxy once logging is set up) that it asks for the log
// folder. It forwards no records to that back end.

#include <Kestrova/ExecutablePath.h>
#include <Kestrova/Filesystem.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// Integer grades; the spdlog level each one stands for is fixed by the proxy's level map.
// 4 and 6 stand for nothing.
enum CLogLevel : std::int32_t
{
    CLogLevelOff = 0,
    CLogLevelCritical = 1,
    CLogLevelError = 2,
    CLogLevelWarning = 3,
    CLogLevelInfo = 5,
    CLogLevelDebug = 7,
    CLogLevelDebug2 = 8,
    CLogLevelDebug3 = 9,
};

class ICLogRequestHandler
{
public:
    virtual ~ICLogRequestHandler() = default;
    virtual void logMessage(CLogLevel level, const std::string& message) = 0;
    virtual CLogLevel getLogLevel() = 0;
    virtual Kestrova::Filesystem::path getLogDirectory() = 0;
};

class CLog
{
public:
    CLog(const char* prefix, const char* subFolder, CLogLevel level, bool removeOldFiles)
        : level(LevelFromEnvironment(level))
        , removeOldFiles(removeOldFiles)
    {
        const std::string home = UserHomeFolder();
        if (!home.empty())
            logFilePath = BuildLogFilePath(home, prefix, subFolder, ExecutableName(),
                                           static_cast<long>(::getpid()));
        if (removeOldFiles)
            RemoveOldLogFiles();
    }

    // Lets a plain grade number be passed, as in CLog(nullptr, nullptr, 5, true).
    CLog(const char* prefix, const char* subFolder, int level, bool removeOldFiles)
        : CLog(prefix, subFolder, static_cast<CLogLevel>(level), removeOldFiles)
    {
    }

    ~CLog()
    {
        if (logFile != nullptr)
            std::fclose(logFile);
    }

    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;
    CLog(CLog&&) = delete;
    CLog& operator=(CLog&&) = delete;

    void SetRequestHandler(ICLogRequestHandler* handler)
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        requestHandler = handler;
    }

    // The handler is asked with the lock held, so it must not call back into this CLog.
    Kestrova::Filesystem::path GetLogDirectory() const
    {
        std::lock_guard<std::mutex> lock(handlerLock);
        if (requestHandler != nullptr)
            return requestHandler->getLogDirectory();
        return DirectoryOf(logFilePath);
    }

    void RemoveOldLogFiles() noexcept
    {
        try
        {
            const Kestrova::Filesystem::path folder = GetLogDirectory();
            if (RemoveOldLogFilesIn(folder, std::chrono::system_clock::now()) ==
                CLogPruning::FolderIsLink)
                linkedLogFolder = folder;
        }
        catch (...)
        {
            // Runs during static initialisation: nothing may escape.
        }
    }

    const std::string& GetLogFilePath() const noexcept { return logFilePath; }
    CLogLevel GetLevel() const noexcept { return level; }
    bool RemovesOldFiles() const noexcept { return removeOldFiles; }

    // The log folder that pruning left alone because a symbolic link stood in its place;
    // empty when there was none. Pruning runs before any logger exists, so the program
    // writes the record once it can.
    const Kestrova::Filesystem::path& GetLinkedLogFolder() const noexcept
    {
        return linkedLogFolder;
    }

    enum class CLogPruning
    {
        Done,         // pruned, or there was no folder to prune
        FolderIsLink, // a symbolic link stands where the folder should be: nothing touched
    };

    // Deletes the regular files (links followed for the check) directly in folder whose
    // extension is exactly ".log" and that were last modified more than 7 days before now.
    // A symbolic link in the folder's own place is never followed: the folder it leads to
    // may be anyone's. Anything that fails is left in place; nothing is reported.
    static CLogPruning RemoveOldLogFilesIn(const Kestrova::Filesystem::path& folder,
                                           std::chrono::system_clock::time_point now) noexcept
    {
        if (folder.string().empty())
            return CLogPruning::Done;
        // Every step goes through this descriptor, so the folder cannot be swapped for a
        // link half-way either.
        const int folderFd =
            ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFd < 0)
        {
            struct stat status
            {
            };
            return ::lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode)
                       ? CLogPruning::FolderIsLink
                       : CLogPruning::Done;
        }
        DIR* listing = ::fdopendir(folderFd);
        if (listing == nullptr)
        {
            ::close(folderFd);
            return CLogPruning::Done;
        }
        try
        {
            const auto cutOff = now - std::chrono::microseconds(604800000000LL);
            while (const dirent* entry = ::readdir(listing))
            {
                const char* name = entry->d_name;
                struct stat status
                {
                };
                if (::fstatat(folderFd, name, &status, 0) != 0 || !S_ISREG(status.st_mode))
                    continue;
                if (Kestrova::Filesystem::path(name).extension() != ".log")
                    continue;
                if (std::chrono::system_clock::from_time_t(status.st_mtime) > cutOff)
                    continue;
                ::unlinkat(folderFd, name, 0); // a link named *.log goes itself, not its target
            }
        }
        catch (...)
        {
        }
        ::closedir(listing);
        return CLogPruning::Done;
    }

    // home + "/Library/Kestrova" + ["/" subFolder] + "/Logs/" + [prefix "."] + [exe "."]
    // + pid + ".log". The sub-folder name is kept whole whatever its length: there is no
    // fixed buffer that could overflow or cut it short.
    static std::string BuildLogFilePath(const std::string& home, const char* prefix,
                                        const char* subFolder, const std::string& exeName,
                                        long processId)
    {
        std::string text = home;
        text += "/Library/Kestrova";
        if (subFolder != nullptr)
        {
            text += '/';
            text += subFolder;
        }
        text += "/Logs/";
        if (prefix != nullptr)
        {
            text += prefix;
            text += '.';
        }
        if (!exeName.empty())
        {
            text += exeName;
            text += '.';
        }
        text += std::to_string(processId);
        text += ".log";
        return text;
    }

    // Everything before the last "/"; empty when there is none or it is the first character.
    static Kestrova::Filesystem::path DirectoryOf(const std::string& filePath)
    {
        const auto slash = filePath.rfind('/');
        if (slash == std::string::npos)
            return {};
        return Kestrova::Filesystem::path(filePath.substr(0, slash));
    }

    // The level KESTROVA_ENABLE_LOG asks for, read the way atoi reads it (set but empty or
    // without digits gives 0); fallback when it is not set. Out-of-range numbers are
    // clamped instead of being undefined.
    static CLogLevel LevelFromEnvironment(CLogLevel fallback)
    {
        const char* value = std::getenv("KESTROVA_ENABLE_LOG");
        if (value == nullptr)
            return fallback;
        long number = std::strtol(value, nullptr, 10);
        if (number > INT32_MAX)
            number = INT32_MAX;
        if (number < INT32_MIN)
            number = INT32_MIN;
        return static_cast<CLogLevel>(number);
    }

    // The home folder of the real user from the user database (HOME is not consulted);
    // empty when the user has no entry or the entry has no home folder.
    static std::string UserHomeFolder()
    {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
        for (;;)
        {
            passwd entry{};
            passwd* found = nullptr;
            const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
            if (rc == ERANGE && buffer.size() < (1u << 20))
            {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            if (rc != 0 || found == nullptr || found->pw_dir == nullptr)
                return {};
            return found->pw_dir;
        }
    }

    // The running executable's file name; empty when the platform cannot tell.
    static std::string ExecutableName()
    {
        const std::string full = Kestrova::executablePath();
        const auto slash = full.rfind('/');
        return slash == std::string::npos ? full : full.substr(slash + 1);
    }

private:
    std::string logFilePath;
    CLogLevel level;
    std::recursive_mutex recordLock;
    std::FILE* logFile = nullptr;
    mutable std::mutex handlerLock;
    ICLogRequestHandler* requestHandler = nullptr;
    bool removeOldFiles;
    Kestrova::Filesystem::path linkedLogFolder;
};

extern CLog g_Log;
