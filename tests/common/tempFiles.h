// Scratch folders and small file helpers for the unit tests.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testSupport {

// A folder of its own, made with mkdtemp and removed with everything in it
// (symbolic links inside are removed, never followed). `prefix` starts its
// name, so a leftover shows which tests made it. It lies under /tmp, which
// keeps its paths short; `Base::Environment` puts it under $TMPDIR instead
// when that is set.
class TempDir {
public:
    enum class Base { Tmp, Environment };

    explicit TempDir(const std::string &prefix = "readerdTest.", Base base = Base::Tmp)
    {
        const char *environment = base == Base::Environment ? std::getenv("TMPDIR") : nullptr;
        const std::string parent =
            environment != nullptr && *environment != '\0' ? environment : "/tmp";
        std::string pattern = parent + "/" + prefix + "XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) != nullptr)
            path_ = buffer.data();
        else
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
    }
    ~TempDir()
    {
        if (!path_.empty())
            ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        ::remove(path);
        return 0;
    }
    std::string path_;
};

// True when `path` leads to something: symbolic links are followed, so a
// dangling link does not count.
inline bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// True when `path` itself is there as a folder entry of any kind, a
// dangling symbolic link included.
inline bool entryExists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the content of a file, creating it if needed.
inline void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace testSupport
