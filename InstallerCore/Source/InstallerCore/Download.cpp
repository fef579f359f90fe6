#include "Download.h"

#include <OstrelBuildSettings.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace OnlineInstaller::Core
{
namespace
{
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlDownloadTask final : public DownloadTask
{
public:
    CurlDownloadTask(const juce::File& target, juce::URL::DownloadTaskListener* listenerToUse)
        : listener(listenerToUse)
    {
        targetLocation = target;
        block.reserve(downloadBlockSize);
    }

    ~CurlDownloadTask() override
    {
        cancelled = true;
        if (worker.joinable())
            worker.join();
        if (curl != nullptr)
            curl_easy_cleanup(curl);
        if (fd >= 0)
            ::close(fd);
    }

    // Opens the target and waits until the server has answered; false (with the reason)
    // when the transfer cannot be started.
    bool start(const juce::String& address, std::string& whyNot)
    {
        targetLocation.deleteFile();
        fd = ::open(targetLocation.getFullPathName().toRawUTF8(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
        {
            whyNot = "cannot write " + targetLocation.getFullPathName().toStdString() + ": " +
                     std::strerror(errno);
            return false;
        }

        initialiseCurlOnce();
        curl = curl_easy_init();
        if (curl == nullptr)
        {
            whyNot = "cannot set up the transfer";
            return false;
        }
        const std::string userAgent = std::string("HalviumOstrelInstaller/") + OstrelBuild::version;
        curl_easy_setopt(curl, CURLOPT_URL, address.toRawUTF8());
        // Certificates are always checked (libcurl's default); nothing but HTTPS, also after
        // a redirect.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 20L);
        // A transfer that stalls for a minute ends instead of hanging forever.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CurlDownloadTask::onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CurlDownloadTask::onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CurlDownloadTask::onTick);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

        worker = std::thread([this] { run(); });

        std::unique_lock<std::mutex> lock(stateMutex);
        stateChanged.wait(lock, [this] { return state != State::connecting; });
        if (state == State::failed)
        {
            whyNot = failure;
            return false;
        }
        return true;
    }

private:
    enum class State
    {
        connecting,
        answered,
        failed
    };

    void setState(State newState)
    {
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            if (state != State::connecting)
                return;
            state = newState;
        }
        stateChanged.notify_all();
    }

    static size_t onHeader(char*, size_t size, size_t count, void* self)
    {
        static_cast<CurlDownloadTask*>(self)->setState(State::answered);
        return size * count;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self)
    {
        auto& task = *static_cast<CurlDownloadTask*>(self);
        const size_t length = size * count;
        if (task.cancelled)
            return 0;
        if (!task.lengthKnown)
        {
            curl_off_t announced = -1;
            if (curl_easy_getinfo(task.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK)
                task.contentLength = announced >= 0 ? static_cast<juce::int64>(announced) : -1;
            task.lengthKnown = true;
        }
        for (size_t used = 0; used < length;)
        {
            const size_t room = downloadBlockSize - task.block.size();
            const size_t take = std::min(room, length - used);
            task.block.insert(task.block.end(), data + used, data + used + take);
            used += take;
            if (task.block.size() == downloadBlockSize && !task.writeBlock())
                return 0;
        }
        return length;
    }

    static int onTick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<CurlDownloadTask*>(self)->cancelled ? 1 : 0;
    }

    // Reports the bytes written so far, then writes the block.
    bool writeBlock()
    {
        if (block.empty())
            return true;
        if (listener != nullptr)
            listener->progress(this, downloaded, contentLength);
        const char* data = block.data();
        size_t left = block.size();
        while (left > 0)
        {
            const ssize_t written = ::write(fd, data, left);
            if (written < 0)
            {
                if (errno == EINTR)
                    continue;
                writeFailed = true;
                return false;
            }
            data += written;
            left -= static_cast<size_t>(written);
        }
        downloaded += static_cast<juce::int64>(block.size());
        block.clear();
        return true;
    }

    void run()
    {
        const CURLcode result = curl_easy_perform(curl);
        const bool flushed = !cancelled && writeBlock();
        if (::close(fd) != 0)
            writeFailed = true;
        fd = -1;

        long status = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            httpCode = static_cast<int>(status);
        error = result != CURLE_OK || !flushed || writeFailed ||
                (contentLength > 0 && downloaded < contentLength);

        bool answered = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex);
            answered = state == State::answered;
            if (state == State::connecting)
                failure = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        }
        setState(State::failed);

        markFinished();
        if (answered && !cancelled && listener != nullptr)
            listener->finished(this, !error);
    }

    juce::URL::DownloadTaskListener* const listener;
    CURL* curl = nullptr;
    int fd = -1;
    std::vector<char> block;
    bool lengthKnown = false;
    bool writeFailed = false;
    std::atomic<bool> cancelled{false};
    char errorText[CURL_ERROR_SIZE] = {};
    std::thread worker;

    std::mutex stateMutex;
    std::condition_variable stateChanged;
    State state = State::connecting;
    std::string failure;
};
} // namespace

std::unique_ptr<DownloadTask> downloadToFile(const juce::String& address, const juce::File& target,
                                             juce::URL::DownloadTaskListener* listener,
                                             std::string* whyNot)
{
    auto task = std::make_unique<CurlDownloadTask>(target, listener);
    std::string reason;
    if (!task->start(address, reason))
    {
        if (whyNot != nullptr)
            *whyNot = reason;
        return nullptr;
    }
    return task;
}
} // namespace OnlineInstaller::Core
