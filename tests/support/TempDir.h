#pragma once

#include <string>

namespace TestSupport
{
// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return root; }
    std::string operator/(const std::string& child) const { return root + "/" + child; }

private:
    std::string root;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    bool hadValue = false;
    std::string oldValue;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
} // namespace TestSupport
