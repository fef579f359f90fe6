/*
 * Starts programs by turning arguments into plain texts and handing them to the Platform in use,
 * which is the system's own unless a ScopedProcessPlatform has installed a replacement. runProcess
 * picks a route from the flag bits and turns thrown std::exceptions into a logged false.
 * launchProcess resolves a ".app" bundle to its program first, and launchOpenedProcess checks an
 * opened file's digest again. The privileged route builds a char** vector for the authorization
 * tool. Platform failures come back as LaunchError values and are rethrown as
 * Kestrova::CException.
 */
#include "OstrelCore/Process.h"

#include "OstrelCore/AuthorizationReference.h"
#include "OstrelCore/CodeSignature.h"
#include "OstrelCore/ProcessPlatform.h"

#include <Kestrova/CException.h>
#include <Kestrova/ExceptionFormat.h>
#include <Kestrova/Log.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace OstrelCore::Process
{
namespace
{
// The extension of the last path component, as a bundle test sees it: trailing slashes
// ignored, no extension for a name that starts with its only dot.
std::string pathExtension(const std::string& text)
{
    auto end = text.size();
    while (end > 1 && text[end - 1] == '/')
        --end;
    // The search starts at end-1, so trailing slashes are skipped: for "/Apps/Foo.app/" end is 13,
    // the slash is at 5, the dot at 9, and the result is "app".
    const auto slash = text.rfind('/', end == 0 ? 0 : end - 1);
    const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = text.rfind('.', end == 0 ? 0 : end - 1);
    // A dot at or before nameStart belongs to a parent folder or opens the name, so "/a/.app" and
    // "/a.b/c" have no extension.
    if (dot == std::string::npos || dot <= nameStart || dot >= end)
        return {};
    return text.substr(dot + 1, end - dot - 1);
}

std::vector<std::string> argumentTexts(const CommandLineArguments& arguments)
{
    std::vector<std::string> texts;
    texts.reserve(arguments.size());
    for (const auto& argument : arguments)
        texts.push_back(argument.argument);
    return texts;
}

[[noreturn]] void throwLaunchError(const LaunchError& error)
{
    throw Kestrova::CException(Kestrova::Log::formatStringMessage(
                                   "launch error %ld - %s", error.code, error.description.c_str()),
                               Kestrova::kErrorCode);
}

// A function-local static, so the pointer is initialized before first use whatever the order of
// static initialization.
Platform*& installedPlatform()
{
    static Platform* installed = nullptr;
    return installed;
}
} // namespace

Platform& platform()
{
    if (auto* installed = installedPlatform())
        return *installed;
    // Built once, on the first call made without a replacement installed; later calls reuse the
    // same object.
    static const auto system = makeSystemPlatform();
    return *system;
}

std::optional<LaunchError> Platform::openProgramFile(int, const std::string&,
                                                     const std::vector<std::string>&)
{
    return LaunchError{ENOSYS, "starting an opened program is not supported"};
}

// Keeping the previous pointer lets scopes nest: each destructor restores exactly what it
// replaced.
ScopedProcessPlatform::ScopedProcessPlatform(Platform& replacement)
    : previous(installedPlatform())
{
    installedPlatform() = &replacement;
}

ScopedProcessPlatform::~ScopedProcessPlatform()
{
    installedPlatform() = previous;
}

bool runProcess(const ProcessLaunchInfo& info)
{
    try
    {
        const auto ordinary = [&info]
        {
            if (info.opened)
                launchOpenedProcess(*info.opened, info.arguments);
            else
                launchProcess(info.path, info.arguments);
        };
        // Bits tested in the order ordinary, privileged, alternate; the alternate bit takes
        // the ordinary route too.
        const bool ordinaryBit = (info.flags & LaunchFlags::ordinary) != 0;
        // Flags 2 or 6 take the privileged route, 1 or 3 the ordinary one, and 4 the ordinary one
        // as well. With flags 0, or only unknown bits, nothing is started and true is still
        // returned.
        if (!ordinaryBit && (info.flags & LaunchFlags::increasedPrivileges) != 0)
            launchProcessWithIncreasedPriveleges(info.path, info.arguments);
        else if (ordinaryBit || (info.flags & LaunchFlags::ordinaryAlternate) != 0)
            ordinary();
        return true;
    }
    catch (const std::exception& e)
    {
        spdlog::error("failed to start process [{} {}]; error [{}]",
                      Kestrova::PathToString(info.path), info.arguments.joinArguments(), e);
        return false;
    }
}

void launchProcess(const Kestrova::Filesystem::path& path, const CommandLineArguments& arguments)
{
    const auto texts = argumentTexts(arguments);
    auto& system = platform();
    std::string program = path.string();
    // Only a ".app" extension triggers the bundle lookup; any other path is handed to the platform
    // as the program itself.
    if (pathExtension(program) == "app")
    {
        auto executable = system.findBundleExecutable(program);
        if (!executable)
            throw Kestrova::CException(Kestrova::Log::formatStringMessage("unable to find bundle"),
                                       Kestrova::kErrorCode);
        // The bundle path is replaced by the program inside it, for example
        // ".../Foo.app/Contents/MacOS/Foo", before it is opened.
        program = std::move(*executable);
    }

    if (const auto error = system.openApplication(program, texts))
        throwLaunchError(*error);
}

void launchOpenedProcess(const OpenedProgram& program, const CommandLineArguments& arguments)
{
    // Uses the same message as a missing bundle, so a program that could not be opened reads like
    // one that was not found.
    if (program.fd < 0)
        throw Kestrova::CException(Kestrova::Log::formatStringMessage("unable to find bundle"),
                                   Kestrova::kErrorCode);
    // An empty sha256 skips the re-read. Otherwise the digest CodeSignature::sha256OfFile reports
    // for the descriptor must match the one found at check time, or nothing is started.
    if (!program.sha256.empty() && CodeSignature::sha256OfFile(program.fd) != program.sha256)
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("the program changed after its check"),
            Kestrova::kErrorCode);
    // The descriptor, not program.path, decides what runs; the path is only the name the program
    // is started under.
    if (const auto error =
            platform().openProgramFile(program.fd, program.path, argumentTexts(arguments)))
        throwLaunchError(*error);
}

void launchProcessWithIncreasedPriveleges(const Kestrova::Filesystem::path& path,
                                          const CommandLineArguments& arguments)
{
    const auto auth = AuthorizationReference::forOpen();

    // With arguments a and b, the vector is {path, "--args", "a b"}: all arguments travel as one
    // joined text, unquoted.
    std::vector<std::string> texts{path.string()};
    if (!arguments.empty())
    {
        texts.emplace_back("--args");
        texts.push_back(arguments.joinArguments());
    }
    const DupArguments vector(texts);

    // vector must outlive this call; as a local it does, and its destructor frees the copies
    // afterwards.
    const std::int32_t status =
        platform().executeWithPrivileges(auth.authorization, auth.toolPath, 0, vector.data());
    // The status is printed unsigned, so toolExecuteFailure (-60031) appears as 4294907265.
    if (status != AuthorizationStatus::success)
        throw Kestrova::CException(
            Kestrova::Log::formatStringMessage("increased privelege launch error %u",
                                               static_cast<unsigned>(status)),
            Kestrova::kErrorCode);
}

DupArguments::DupArguments(const std::vector<std::string>& texts)
{
    arguments.reserve(texts.size() + 1);
    for (const auto& text : texts)
    {
        // Private copies because the C interface wants mutable char*, which c_str() cannot give.
        char* copy = ::strdup(text.c_str());
        if (copy == nullptr)
        {
            // The destructor does not run when a constructor throws, so the copies made so far are
            // freed here before the exception leaves.
            for (char* made : arguments)
                std::free(made);
            throw std::bad_alloc();
        }
        arguments.push_back(copy);
    }
    // The closing null terminates the vector for the C calls, so arguments.size() is always
    // texts.size() + 1.
    arguments.push_back(nullptr);
}

DupArguments::~DupArguments()
{
    // The check skips the terminating null.
    for (char* copy : arguments)
        if (copy != nullptr)
            std::free(copy);
}
} // namespace OstrelCore::Process
