#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <string>

namespace OnlineInstaller::Core
{
// A download under way. The framework's isFinished() reads a plain field the transfer's
// thread writes; hasFinished() is the same answer, safe to ask from any thread.
class DownloadTask : public juce::URL::DownloadTask
{
public:
    bool hasFinished() const noexcept { return ended.load(); }

protected:
    // Called by the transfer's thread when nothing more will arrive.
    void markFinished() noexcept
    {
        finished = true;
        ended = true;
    }

private:
    std::atomic<bool> ended{false};
};

// Starts fetching an HTTPS address into target on a thread of its own, reporting to
// listener as the framework's download tasks do: progress(task, bytesWritten, total)
// before each block is written (total -1 when the server announced none), then
// finished(task, success) once, unless the task is destroyed first, which cancels the
// transfer and waits for its thread.
//
// Returns once the server has answered, or null when the transfer could not be started
// (no connection, a certificate that is not trusted, a target that cannot be written);
// then whyNot, when given, says why. An earlier file at target is replaced.
//
// The body goes straight from the network to the file in blocks of blockSize bytes, so
// memory does not grow with the download.
[[nodiscard]] std::unique_ptr<DownloadTask>
downloadToFile(const juce::String& address, const juce::File& target,
               juce::URL::DownloadTaskListener* listener, std::string* whyNot = nullptr);

inline constexpr size_t downloadBlockSize = 256 * 1024;
} // namespace OnlineInstaller::Core
