// Capture of what the code under test writes on standard output or
// standard error, at the file descriptor level, so that printf, perror and
// plain write(2) are all caught.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace testSupport {

// Redirects fd 1 or fd 2 into a file while it lives; text() ends the capture
// and gives what was written. The file is an anonymous temporary one, or
// `scratch` when given (for tests whose own folder should hold it), which
// is removed when the capture ends. Both C streams are flushed at the start
// and at the end, so buffered output lands on the right side of the switch.
class CapturedOutput {
public:
    explicit CapturedOutput(int fd, const std::string &scratch = {}) : fd_(fd), scratch_(scratch)
    {
        flushStreams();
        if (scratch_.empty()) {
            file_ = std::tmpfile();
        } else {
            const int file = ::open(scratch_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file >= 0 && (file_ = ::fdopen(file, "w+")) == nullptr)
                ::close(file);
        }
        saved_ = ::dup(fd_);
        if (file_ != nullptr && saved_ >= 0)
            ::dup2(::fileno(file_), fd_);
    }
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;
    ~CapturedOutput() { text(); }

    std::string text()
    {
        if (saved_ >= 0) {
            flushStreams();
            ::dup2(saved_, fd_);
            ::close(saved_);
            saved_ = -1;
            if (file_ != nullptr) {
                std::rewind(file_);
                char buffer[4096];
                size_t n;
                while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
                    text_.append(buffer, n);
                std::fclose(file_);
                file_ = nullptr;
            }
            if (!scratch_.empty())
                ::unlink(scratch_.c_str());
        }
        return text_;
    }

private:
    static void flushStreams()
    {
        std::fflush(stdout);
        std::fflush(stderr);
    }

    int fd_;
    std::string scratch_;
    int saved_ = -1;
    FILE *file_ = nullptr;
    std::string text_;
};

// Runs `body` with fd 1 or fd 2 captured and gives what it wrote there.
inline std::string captureOutput(int fd, const std::function<void()> &body,
                                 const std::string &scratch = {})
{
    CapturedOutput captured(fd, scratch);
    body();
    return captured.text();
}

}  // namespace testSupport
