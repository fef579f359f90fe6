/*
 * Creates and deletes per-test folders, swaps an environment variable for a scope, and reads and
 * writes whole files. TempDir makes its folder with mkdtemp. On destruction it gives the owner
 * full rights on every folder inside, then removes the tree, ignoring all errors.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace TestSupport
{
TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one.
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ostrel-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    root = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Tests take permissions away to provoke failures; give them back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    {
        // Linked folders are skipped because permissions follows links and would change whatever
        // they point to outside the tree.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root, ignored);
}

ScopedEnv::ScopedEnv(const char* envName, const char* value)
    : name(envName)
{
    // A variable set to an empty string counts as set and is restored as empty.
    if (const char* old = std::getenv(envName))
    {
        hadValue = true;
        oldValue = old;
    }
    // A null value unsets the variable for the object's lifetime.
    if (value != nullptr)
        ::setenv(envName, value, 1);
    else
        ::unsetenv(envName);
}

ScopedEnv::~ScopedEnv()
{
    if (hadValue)
        ::setenv(name.c_str(), oldValue.c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("cannot write " + path);
    out << content;
}

// A missing or unreadable file yields an empty string rather than an error; the polling loops in
// LocalServers rely on this.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace TestSupport
