// The board's side of TLS management: the reader's certificate and key,
// the CA of the installers' certificates and the [management] section of
// readerd.conf, as provision puts them on a board image.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/base.h"

#include "opensslOwners.h"
#include "readerctl.h"

namespace readerctl {

namespace {

// The board's paths, as the [management] section names them.
constexpr const char *kCertFile = "/etc/readerd/management.crt";
// Used twice: behind root as the place to write inside the image, and bare in the section text,
// where the daemon looks it up on the board.
constexpr const char *kKeyFile = "/etc/readerd/management.key";
constexpr const char *kClientCaFile = "/etc/readerd/client-ca.crt";
constexpr const char *kSectionHeader = "[management]";

// Takes either a certificate or a key and leaves the other null; a certificate wins. The null
// cipher writes the key unencrypted, so the result must be kept as a secret. Empty on failure.
std::string pemOf(X509 *cert, EVP_PKEY *key)
{
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return "";
    const int written = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert)
                                        : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr,
                                                                   0, nullptr, nullptr);
    char *data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied into the returned string
    // before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return written == 1 && size > 0 ? std::string(data, static_cast<size_t>(size)) : "";
}

// Dropping \r lets files with Windows line ends match as well. A line of blanks alone gives an
// empty string.
std::string trimmed(const std::string &line)
{
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : line.substr(first, last - first + 1);
}

// `text` without its [management] section (its header up to the next
// section's); `*had` tells whether there was one.
std::string withoutSection(const std::string &text, bool *had)
{
    std::string kept;
    bool inside = false;
    *had = false;
    // Without a final newline find gives npos, which min turns into the text's size; start then
    // passes the end and the loop stops. Such a last line gains a newline.
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::string bare = trimmed(line);
        if (!bare.empty() && bare[0] == '[') {
            // Every header sets this afresh, so a second [management] section is dropped too. `[a]
            // x [management] y [b] z`, one item a line, becomes `[a] x [b] z`.
            inside = bare == kSectionHeader;
            *had = *had || inside;
        }
        if (!inside)
            kept += line + "\n";
    }
    return kept;
}

// An empty pki means no TLS files, so neither port nor paths are written. A switch left empty is
// written out as "on", which makes the choice visible in the file.
std::string sectionText(const ManagementValues &values)
{
    const auto or_on = [](const std::string &given) { return given.empty() ? "on" : given; };
    std::string text = std::string(kSectionHeader) + "\n";
    if (values.pki.empty()) {
        text += "tls = off\n";
    } else {
        text += "tls = on\ntls_port = " + std::to_string(kTlsPort) + "\n";
        text += std::string("cert = ") + kCertFile + "\nkey = " + kKeyFile +
                "\nclient_ca = " + kClientCaFile + "\n";
    }
    text += "plain = " + or_on(values.plain) + "\n";
    text += "udp_set_net = " + or_on(values.udpSetNet) + "\n";
    text += "discovery = " + or_on(values.discovery) + "\n";
    text += "relay = " + or_on(values.relay) + "\n";
    return text;
}

// A configuration file is some lines: a larger one is refused, not held.
constexpr size_t kConfigMax = 1024 * 1024;

// Returns -1 with errno set, since the caller builds its message from it; hence EFBIG for a file
// over the limit.
int readWhole(const std::string &path, std::string *out)
{
    const base::FilePtr file(std::fopen(path.c_str(), "r"));
    if (!file)
        return -1;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        out->append(buffer.data(), n);
        // Tested after each block, so at most the limit plus one buffer of 4096 bytes is ever
        // held.
        if (out->size() > kConfigMax) {
            errno = EFBIG;
            return -1;
        }
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and a
    // half-read file must not be written back as the whole.
    return std::ferror(file.get()) != 0 ? -1 : 0;
}

bool exists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// Writes nothing itself: it fills *files for writeBoardFiles. Each failure leaves the list empty,
// so a caller cannot put half a setup on the board.
int prepareManagement(const std::string &root, const ManagementValues &values, bool force,
                      std::vector<BoardFileContent> *files, std::string *error)
{
    files->clear();
    if (!values.wanted)
        return kExitOk;
    if (!values.pki.empty()) {
        const std::string base = pkiPath(values.pki, values.readerName, false);
        // Each read happens only if the one before succeeded, so a null `ca` stands for a failure
        // of any of the three and *error keeps the first reason.
        const X509Ptr cert = readCertificateFile(base + ".crt", error);
        const KeyPtr key = cert ? readKeyFile(base + ".key", error) : nullptr;
        const X509Ptr ca = key ? readCertificateFile(values.pki + "/ca.crt", error) : nullptr;
        if (!ca)
            return kExitUsage;
        if (X509_check_private_key(cert.get(), key.get()) != 1) {
            // Empties OpenSSL's error queue, so that a later message does not pick up this
            // failure's reason.
            ERR_clear_error();
            *error = base + ".key is not the key of " + base + ".crt";
            return kExitUsage;
        }
        // The CA that issued the reader's certificate is the one that
        // issues the installers': one site CA.
        if (X509_verify(cert.get(), X509_get0_pubkey(ca.get())) != 1) {
            ERR_clear_error();
            *error = base + ".crt is not signed by " + values.pki + "/ca.crt";
            return kExitUsage;
        }
        // The texts are made anew from the parsed objects, so notes around the PEM block in the
        // source files do not reach the board.
        const std::string certText = pemOf(cert.get(), nullptr);
        const std::string keyText = pemOf(nullptr, key.get());
        const std::string caText = pemOf(ca.get(), nullptr);
        if (certText.empty() || keyText.empty() || caText.empty()) {
            *error = "the PEM texts: " + opensslReason("could not be made");
            return kExitUsage;
        }
        files->push_back({root + kCertFile, certText, 0644});
        // Owner only: checkBoard reports a management key that group or others may open.
        files->push_back({root + kKeyFile, keyText, 0600});
        files->push_back({root + kClientCaFile, caText, 0644});
        for (const BoardFileContent &file : *files) {
            if (!force && exists(file.path)) {
                *error = file.path + " exists; --force replaces it";
                files->clear();
                return kExitUsage;
            }
        }
    }
    const std::string conf = configFile(root);
    std::string text;
    // Without a file yet, the text stays empty and the new file consists of the section alone.
    if (exists(conf)) {
        std::string read;
        if (readWhole(conf, &read) != 0) {
            *error = conf + ": " + std::strerror(errno);
            files->clear();
            return kExitUsage;
        }
        bool had = false;
        text = withoutSection(read, &had);
        // Only an existing section needs --force; a file without one is simply extended.
        if (had && !force) {
            *error = conf + " has a [management] section; --force replaces it (the rest of the "
                            "file is kept)";
            files->clear();
            return kExitUsage;
        }
        // One empty line between the rest and the section.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        // The trailing newlines were just stripped, so the first newline ends the last line and
        // the second makes the empty one.
        if (!text.empty())
            text += "\n\n";
    }
    // Goes last in the list, so writeBoardFiles has the certificate and key in place before the
    // configuration that names them.
    files->push_back({conf, text + sectionText(values), 0644});
    return kExitOk;
}

// Works through the list in order and stops at the first failure, with the reason in *error.
int writeBoardFiles(const std::vector<BoardFileContent> &files, std::string *error)
{
    for (const BoardFileContent &file : files) {
        // Each folder of the path, as `mkdir -p` makes them.
        for (size_t slash = file.path.find('/', 1); slash != std::string::npos;
             slash = file.path.find('/', slash + 1)) {
            // The loop ends at the last slash, so the file's own name is never made as a folder.
            const std::string folder = file.path.substr(0, slash);
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                *error = folder + ": " + std::strerror(errno);
                return -1;
            }
        }
        const std::string temp = file.path + ".provision";
        ::unlink(temp.c_str());
        // O_EXCL refuses a name that already exists, even as a link, which is why the leftover is
        // unlinked first. The file starts with owner rights at most: 0644 & 0600 is 0600.
        const base::ScopedFd fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file.mode & 0600));
        // fchmod then sets the exact mode, which the umask cannot narrow, before any content is
        // written.
        bool done = fd.valid() && ::fchmod(fd.get(), file.mode) == 0;
        // write may take only part of the content, so `at` moves on by what was taken. An
        // interrupted call is repeated; a result of 0 ends the loop as a failure.
        for (size_t at = 0; done && at < file.content.size();) {
            const ssize_t n = ::write(fd.get(), file.content.data() + at, file.content.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            done = n > 0;
            at += n > 0 ? static_cast<size_t>(n) : 0;
        }
        // The order counts: the content must be on disk before the rename makes it visible under
        // the final name, and a failed step prevents the ones after it.
        done = done && ::fsync(fd.get()) == 0 && ::rename(temp.c_str(), file.path.c_str()) == 0;
        if (!done) {
            *error = file.path + ": " + std::strerror(errno);
            ::unlink(temp.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace readerctl
