// readerctl's own defaults: the site PKI's files, the TLS switch, the
// timeout and the interface, so that an installer types them once. The file
// is small and ours, so it is read strictly: a mistake stops readerctl
// rather than be guessed around (a `tls = of` must not send in clear).
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/base.h"
#include "readerctl.h"

namespace readerctl {

namespace {

// The longest line taken: a path and its key fit well within it.
constexpr size_t kLineMax = 4096;
constexpr off_t kFileMax = 64 * 1024;

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool hasControlByte(const std::string &text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

// Why `value` is no good for `key`, or empty; fills the member of `*out`.
std::string takeValue(const std::string &key, const std::string &value, ClientConfig *out)
{
    if (key == "tls") {
        if (value != "on" && value != "off")
            return "on or off";
        out->tls = value == "on";
        return "";
    }
    if (key == "ca" || key == "cert" || key == "key") {
        if (value.empty() || value[0] != '/')
            return "an absolute path";
        (key == "ca" ? out->ca : key == "cert" ? out->cert : out->key) = value;
        return "";
    }
    if (key == "tls_port") {
        char *end = nullptr;
        errno = 0;
        const long port = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535 ||
            value[0] == '+' || value[0] == '-')
            return "a port from 1 to 65535";
        out->tlsPort = static_cast<uint16_t>(port);
        return "";
    }
    if (key == "timeout") {
        char *end = nullptr;
        const double seconds = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
            seconds > 86400)
            return "a number of seconds above 0, at most 86400";
        out->timeoutSeconds = seconds;
        return "";
    }
    if (key == "interface") {
        // A network interface's name: at most 15 bytes, no '/' or space.
        if (value.empty() || value.size() > 15 || value.find_first_of("/ \t") != std::string::npos)
            return "a network interface's name (at most 15 bytes, no '/' or space)";
        out->interface = value;
        return "";
    }
    return "!unknown";
}

}  // namespace

std::string clientConfigPath()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // The XDG rule: a relative or empty XDG_CONFIG_HOME is ignored.
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/readerctl/readerctl.conf";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.config/readerctl/readerctl.conf";
    return "";
}

int readClientConfig(const std::string &path, ClientConfig *out, std::string *error)
{
    *out = ClientConfig{};
    if (path.empty())
        return 0;
    const base::FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file) {
        if (errno == ENOENT)
            return 0;
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    // A few lines of paths: a bigger file is no config file of ours, and
    // is not read (memory stays bounded).
    struct stat info {};
    if (::fstat(fileno(file.get()), &info) != 0 || info.st_size > kFileMax) {
        *error = path + ": " +
                 (info.st_size > kFileMax ? "larger than " + std::to_string(kFileMax) + " bytes"
                                          : std::string(std::strerror(errno)));
        return -1;
    }
    std::vector<std::string> seen;
    // getline(3) gives each line whole, zero bytes included, which the
    // check for control bytes then refuses.
    char *raw = nullptr;
    size_t capacity = 0;
    // Frees the buffer getline grows, on every return below.
    const auto release = [](char **buffer) { std::free(*buffer); };
    const std::unique_ptr<char *, decltype(release)> owner(&raw, release);
    int number = 0;
    ssize_t length = 0;
    while ((length = ::getline(&raw, &capacity, file.get())) >= 0) {
        ++number;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::string line(raw, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (line.size() > kLineMax) {
            *error = where + "line longer than " + std::to_string(kLineMax) + " bytes";
            return -1;
        }
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#' || text[0] == ';')
            continue;
        const size_t equals = text.find('=');
        if (equals == std::string::npos || hasControlByte(text)) {
            *error = where + "not a key = value or comment line";
            return -1;
        }
        const std::string key = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        for (const std::string &earlier : seen) {
            if (earlier == key) {
                *error = where + key + ": given more than once";
                return -1;
            }
        }
        seen.push_back(key);
        const std::string why = takeValue(key, value, out);
        if (why == "!unknown") {
            *error = where + key +
                     ": unknown key (the keys are tls, ca, cert, key, tls_port, timeout, "
                     "interface)";
            return -1;
        }
        if (!why.empty()) {
            *error = where + key + ": must be " + why + ", not `" + value + "`";
            return -1;
        }
    }
    if (std::ferror(file.get()) != 0) {
        *error = path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace readerctl
