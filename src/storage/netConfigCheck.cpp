// The check of a network settings file against what the daemon reads and
// writes back (netConfig.cpp). It is the installer's check, never on the
// daemon's own path: it reads the whole file at once and words every problem
// it finds, where the daemon's reads take what they can.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"
#include "storage/schema.h"

namespace storage {

namespace {

bool hasControlCharacter(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

int giveReason(const std::string &reason, char *why, size_t size)
{
    if (size > 0)
        std::snprintf(why, size, "%s", reason.c_str());
    return -1;
}

// The file in `content`, as far as it can be read (a folder opens and reads
// as empty); false when it cannot be opened.
bool readWhole(const char *path, std::string *content)
{
    base::FilePtr file(std::fopen(path, "rb"));
    if (!file)
        return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        content->append(buffer, n);
    return true;
}

// The lines of `content`, without their line feeds; a last line without one
// counts as well.
std::vector<std::string_view> splitLines(std::string_view content)
{
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < content.size();) {
        const size_t end = content.find('\n', start);
        lines.push_back(content.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? content.size() : end + 1;
    }
    return lines;
}

class Reporter {
public:
    Reporter(NetProblemReport report, void *context) : report_(report), context_(context) {}
    void operator()(const std::string &problem)
    {
        report_(context_, problem.c_str());
        ++count_;
    }
    int count() const { return count_; }

private:
    NetProblemReport report_;
    void *context_;
    int count_ = 0;
};

void checkLine(const std::string &path, size_t position, std::string_view line,
               NetValueRule valueRule, Reporter &report)
{
    const std::string where = path + " line " + std::to_string(position + 1) + ": ";
    const char *name = kNetSettingNames[position];
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        report(where + "no \"=\" (" + name + "=VALUE belongs here)");
        return;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key != name)
        report(where + "key \"" + std::string(key) + "\" where " + name +
               " belongs (the daemon goes by the line's position)");
    char why[kNetLineProblemCapacity];
    if (netLineProblem(position, key, value, valueRule, why, sizeof why) != 0)
        report(where + why);
}

}  // namespace

int netLineProblem(size_t position, std::string_view key, std::string_view value,
                   NetValueRule valueRule, char *why, size_t size)
{
    if (key.size() > kNetKeyMaxLength)
        return giveReason("its key is longer than " + std::to_string(kNetKeyMaxLength) + " bytes",
                          why, size);
    if (value.size() > kNetValueMaxLength)
        return giveReason(
            "its value is longer than " + std::to_string(kNetValueMaxLength) + " bytes", why, size);
    if (key.size() + 1 + value.size() + 1 > kNetLineMaxLength)
        return giveReason("it is longer than " + std::to_string(kNetLineMaxLength - 1) +
                              " bytes, so no network change can be stored",
                          why, size);
    if (hasControlCharacter(value))
        return giveReason("its value holds a control character", why, size);
    if (value.empty())
        return giveReason("no value", why, size);
    if (valueRule == nullptr)
        return 0;
    // Within its field and free of zero bytes by now.
    char text[kNetValueMaxLength + 1] = {};
    std::memcpy(text, value.data(), value.size());
    const char *refused = valueRule(position, text);
    return refused != nullptr ? giveReason(refused, why, size) : 0;
}

int checkNetConfigFile(const char *path, NetValueRule valueRule, NetProblemReport report,
                       void *context)
{
    Reporter problem(report, context);
    const std::string file(path);
    std::string content;
    if (!readWhole(path, &content)) {
        problem(file + ": missing or unreadable");
        return problem.count();
    }
    // The daemon opens it for update, and never creates it.
    if (::access(path, R_OK | W_OK) != 0)
        problem(file + ": not writable, so the daemon cannot read it");
    const std::vector<std::string_view> lines = splitLines(content);
    if (lines.size() < kNetSettingCount)
        problem(file + ": " + std::to_string(lines.size()) +
                " lines; the daemon needs five (IP, Mask, Gateway, DNS, MAC)");
    if (lines.size() > kNetSettingCount)
        problem(file + ": " + std::to_string(lines.size()) +
                " lines; the daemon reads five and drops the rest when it writes the file");
    for (size_t i = 0; i < lines.size() && i < kNetSettingCount; ++i)
        checkLine(file, i, lines[i], valueRule, problem);
    return problem.count();
}

}  // namespace storage
