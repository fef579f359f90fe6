#pragma once

// What process launching needs from the operating system. The launch logic lives in
// Process.cpp and AuthorizationReference.cpp; the system's own implementation is in
// Process_linux.cpp, and tests install a fake with ScopedProcessPlatform.

#include <Kestrova/Filesystem.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OstrelCore
{
// The platform's authorization handle; null until created.
using AuthorizationHandle = void*;

// Status values of the authorization calls (0 is success).
namespace AuthorizationStatus
{
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t denied = -60005;
inline constexpr std::int32_t canceled = -60006;
inline constexpr std::int32_t internal = -60008;
inline constexpr std::int32_t toolExecuteFailure = -60031;
} // namespace AuthorizationStatus

namespace Process
{
// Why the platform could not start a program: an error number and its text.
struct LaunchError
{
    long code = 0;
    std::string description;
};

class Platform
{
public:
    virtual ~Platform() = default;

    // The program inside the bundle at bundlePath, or nothing when no bundle is there.
    virtual std::optional<std::string> findBundleExecutable(const std::string& bundlePath) = 0;

    // Starts program detached with exactly these arguments; returns once the start has
    // succeeded (nothing) or failed (the error).
    virtual std::optional<LaunchError>
    openApplication(const std::string& program, const std::vector<std::string>& arguments) = 0;

    // As openApplication, but starts the file open at fd (program is only the name it is
    // started under), so that a file put in its place meanwhile is never what runs.
    virtual std::optional<LaunchError> openProgramFile(int fd, const std::string& program,
                                                       const std::vector<std::string>& arguments);

    virtual std::int32_t createAuthorization(AuthorizationHandle& handle) = 0;
    // Asks for right (with toolPath as its value); may interact with the user.
    virtual std::int32_t copyRights(AuthorizationHandle handle, const char* right,
                                    const char* toolPath, std::uint32_t flags) = 0;
    virtual void freeAuthorization(AuthorizationHandle handle, std::uint32_t flags) = 0;
    // Starts toolPath with the rights; arguments is null-terminated and excludes the tool.
    // Returns once the tool has been started, without waiting for it.
    virtual std::int32_t executeWithPrivileges(AuthorizationHandle handle, const char* toolPath,
                                               std::uint32_t options, char* const* arguments) = 0;
};

// The operating system's implementation.
std::unique_ptr<Platform> makeSystemPlatform();

// The platform in use: the system's own unless a ScopedProcessPlatform is alive.
Platform& platform();

// Replaces the platform for its lifetime (tests); not thread-safe, install before use.
class ScopedProcessPlatform
{
public:
    explicit ScopedProcessPlatform(Platform& replacement);
    ~ScopedProcessPlatform();
    ScopedProcessPlatform(const ScopedProcessPlatform&) = delete;
    ScopedProcessPlatform& operator=(const ScopedProcessPlatform&) = delete;

private:
    Platform* previous;
};
} // namespace Process

namespace Bundle
{
// The text value under key in the top-level dictionary of the bundle's Contents/Info.plist,
// or nothing when the file is missing, unreadable, not a property list, or holds no text
// value under key.
std::optional<std::string> infoString(const Kestrova::Filesystem::path& bundle,
                                      const std::string& key);

// The same for the text of an Info.plist already read.
std::optional<std::string> infoStringFromText(const std::string& plistText, const std::string& key);

// The file name of the bundle's program in Contents/MacOS: CFBundleExecutable, or without
// one the bundle's name less its extension. Nothing when the name would lead elsewhere.
std::optional<std::string> executableName(const std::string& bundlePath,
                                          const std::optional<std::string>& cfBundleExecutable);
} // namespace Bundle
} // namespace OstrelCore
