#pragma once

// A small string-based path with the few filesystem operations the system needs,
// written directly on POSIX. Nothing here throws on a failed system call: results are
// reported through return values (or not at all, as with create_directories).

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace Kestrova
{
namespace Filesystem
{
// One path text, held exactly as given: no separator is added, removed or collapsed,
// and nothing is resolved.
class path
{
public:
    path() = default;
    path(const std::string& text)
        : pathname(text)
    {
    }
    path(std::string&& text)
        : pathname(std::move(text))
    {
    }
    path(const char* text)
        : pathname(text != nullptr ? text : "")
    {
    }

    const std::string& string() const noexcept { return pathname; }
    const char* c_str() const noexcept { return pathname.c_str(); }
    bool empty() const noexcept { return pathname.empty(); }

    // The extension with its dot, or an empty text for a name without one, a name that
    // starts with a dot, a dot inside a folder name, or a name ending in two dots.
    std::string extension() const
    {
        const auto dot = pathname.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return {};
        if (pathname[dot - 1] == '/')
            return {};
        if (pathname.find('/', dot) != std::string::npos)
            return {};
        if (dot == pathname.size() - 1 && pathname[dot - 1] == '.')
            return {};
        return pathname.substr(dot);
    }

    friend bool operator==(const path& a, const path& b) { return a.pathname == b.pathname; }
    friend bool operator!=(const path& a, const path& b) { return !(a == b); }

private:
    std::string pathname;
};

// Left text, "/", right text: always, whatever either side ends or starts with.
inline path operator/(const path& left, const char* right)
{
    std::string text = left.string();
    text += '/';
    text += right != nullptr ? right : "";
    return path(std::move(text));
}

inline path operator/(const path& left, const std::string& right)
{
    return left / right.c_str();
}

inline bool exists(const path& p)
{
    return ::access(p.c_str(), F_OK) == 0;
}

// Creates every missing folder along the path with mode 0755. The first character is
// never taken as a separator, so the root is not created; a text without any "/" creates
// nothing. Stops silently at the first failure other than "already exists".
inline void create_directories(const path& p)
{
    std::string text = p.string();
    for (size_t i = 1; i < text.size(); ++i)
    {
        if (text[i] != '/')
            continue;
        text[i] = '\0';
        const int rc = ::mkdir(text.c_str(), 0755);
        const int error = errno;
        text[i] = '/';
        if (rc != 0 && error != EEXIST)
            return;
    }
    // The last segment, unless the text ends with "/" (then the scan already made it).
    const auto lastSlash = text.rfind('/');
    if (lastSlash != std::string::npos && lastSlash != text.size() - 1)
        ::mkdir(text.c_str(), 0755);
}

// The open folder, shared by all copies of one iterator.
struct directory_pointer
{
    directory_pointer(std::string path, DIR* handle)
        : dir_path(std::move(path))
        , dir(handle)
    {
    }
    ~directory_pointer()
    {
        if (dir != nullptr)
            ::closedir(dir);
    }
    directory_pointer(const directory_pointer&) = delete;
    directory_pointer& operator=(const directory_pointer&) = delete;

    std::string dir_path;
    DIR* dir = nullptr;
};

class directory_entry
{
public:
    directory_entry(std::string dirPath, const struct dirent* entry)
        : dir_path(std::move(dirPath))
        , entry(entry)
    {
    }

    // The folder's text, a "/" unless the folder ends with one or the name starts with
    // one, then the name. An empty folder text gives "/" and the name.
    Filesystem::path path() const
    {
        std::string text = dir_path;
        const char* name = entry != nullptr ? entry->d_name : "";
        if (text.empty() || (text.back() != '/' && name[0] != '/'))
            text += '/';
        text += name;
        return Filesystem::path(std::move(text));
    }

    const char* name() const { return entry != nullptr ? entry->d_name : ""; }
    const struct dirent* raw() const { return entry; }

private:
    std::string dir_path;
    const struct dirent* entry;
};

// Walks one folder (not recursively), yielding every name the platform returns, "." and
// ".." included. A folder that cannot be opened, or a read error, ends the walk.
class directory_iterator
{
public:
    directory_iterator() = default;

    explicit directory_iterator(const path& folder)
    {
        DIR* handle = ::opendir(folder.c_str());
        pointer = std::make_shared<directory_pointer>(folder.string(), handle);
        if (handle != nullptr)
            entry = ::readdir(handle);
    }

    directory_iterator& operator++()
    {
        if (pointer && pointer->dir != nullptr)
            entry = ::readdir(pointer->dir);
        else
            entry = nullptr;
        return *this;
    }

    directory_entry operator*() const
    {
        return directory_entry(pointer ? pointer->dir_path : std::string(), entry);
    }

    friend bool operator==(const directory_iterator& a, const directory_iterator& b)
    {
        return a.entry == b.entry;
    }
    friend bool operator!=(const directory_iterator& a, const directory_iterator& b)
    {
        return !(a == b);
    }

    directory_iterator begin() const { return *this; }
    directory_iterator end() const
    {
        directory_iterator last;
        last.pointer = pointer;
        return last;
    }

private:
    std::shared_ptr<directory_pointer> pointer;
    struct dirent* entry = nullptr;
};

inline directory_iterator begin(const directory_iterator& it)
{
    return it.begin();
}
inline directory_iterator end(const directory_iterator& it)
{
    return it.end();
}
} // namespace Filesystem

inline std::string PathToString(const Filesystem::path& p)
{
    return p.string();
}
} // namespace Kestrova
