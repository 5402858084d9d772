// readerctl's TLS settings: its own config file (where it is, what it
// takes, each mistake with its line) and how the command line and the
// file's defaults make one request's TLS options, port and timeout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "readerctl.h"
#include "tempFiles.h"

using namespace readerctl;
using testSupport::writeFile;

namespace {

// Tests the two steps that make a request's TLS settings: readClientConfig turns a file into a
// ClientConfig, and parseArguments lays the command line over a ClientConfig to fill an
// Invocation. The fixture rewrites one file in a temporary folder for each text and keeps the same
// result object between reads, so a later read also shows what is reset. The command line tests
// read no file: they pass a ClientConfig built in code. The path test changes the process
// environment and puts it back at its end.
class ConfigFile : public ::testing::Test {
protected:
    testSupport::TempDir dir{"readerctlConf."};
    std::string path = dir.file("readerctl.conf");
    ClientConfig read;
    std::string error;
    // The error is cleared so that a message left by an earlier text cannot satisfy the check of
    // the next one. `read` is not cleared here and still holds the previous result when the reader
    // is called.
    int readText(const std::string &text)
    {
        writeFile(path, text);
        error.clear();
        return readClientConfig(path, &read, &error);
    }
};

TEST_F(ConfigFile, EveryKeyIsReadAndAMissingFileIsEveryDefault)
{
    // The text mixes the accepted forms: blanks around the line, no blanks around the `=`, and one
    // line ending in CR LF. The exact comparison of the key path below fails if the CR is kept as
    // part of the value.
    ASSERT_EQ(readText("# the site\n\n; also a comment\n  tls = on  \nca = /pki/ca.crt\n"
                       "cert=/pki/clients/alice.crt\nkey = /pki/clients/alice.key\r\n"
                       "tls_port = 9443\ntimeout = 2.5\ninterface = eth1\n"),
              0)
        << error;
    EXPECT_TRUE(read.tls);
    EXPECT_EQ(read.ca, "/pki/ca.crt");
    EXPECT_EQ(read.cert, "/pki/clients/alice.crt");
    EXPECT_EQ(read.key, "/pki/clients/alice.key");
    EXPECT_EQ(read.tlsPort, 9443);
    EXPECT_EQ(read.timeoutSeconds, 2.5);
    EXPECT_EQ(read.interface, "eth1");

    // `read` still holds the values from above, so these checks prove that a missing file sets the
    // defaults again, for example that 9443 does not stay in tlsPort.
    EXPECT_EQ(readClientConfig(dir.file("none.conf"), &read, &error), 0);
    EXPECT_FALSE(read.tls);
    EXPECT_EQ(read.tlsPort, kTlsPort);
    EXPECT_FALSE(read.timeoutSeconds.has_value());
    // An empty path is what clientConfigPath() gives when neither variable is set, and it counts
    // as a missing file, not as an error.
    EXPECT_EQ(readClientConfig("", &read, &error), 0);
}

TEST_F(ConfigFile, EachMistakeStopsWithItsLineAndKey)
{
    struct Case {
        const char *text;
        const char *line;  // the error after "PATH:"
    };
    const Case cases[] = {
        {"tls = of\n", "1: tls: must be on or off, not `of`"},
        {"# ok\ntls = on # over TLS\n", "2: tls: must be on or off, not `on # over TLS`"},
        {"ca = pki/ca.crt\n", "1: ca: must be an absolute path, not `pki/ca.crt`"},
        {"key =\n", "1: key: must be an absolute path, not ``"},
        {"tls_port = 0\n", "1: tls_port: must be a port from 1 to 65535"},
        {"tls_port = 8443x\n", "1: tls_port: must be a port from 1 to 65535"},
        {"timeout = 0\n", "1: timeout: must be a number of seconds above 0"},
        {"timeout = nan\n", "1: timeout: must be a number of seconds above 0"},
        {"interface = eth0/1\n", "1: interface: must be a network interface's name"},
        {"tls = on\ntls = off\n", "2: tls: given more than once"},
        {"certificate = /x\n", "1: certificate: unknown key"},
        {"[defaults]\n", "1: not a key = value or comment line"},
        {"ca = /a\x01b\n", "1: not a key = value or comment line"},
        {"just words\n", "1: not a key = value or comment line"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readText(c.text), -1);
        // rfind with position 0 can match only at the start, so this is a "begins with" test; the
        // message may go on after the expected part.
        EXPECT_EQ(error.rfind(path + ":" + c.line, 0), 0u) << error;
    }
    EXPECT_EQ(readText("ca = /" + std::string(5000, 'a') + "\n"), -1);
    EXPECT_NE(error.find(":1: line longer than"), std::string::npos) << error;
    // A zero byte is no part of a path: not cut short there, refused.
    EXPECT_EQ(readText(std::string("ca = /pki/ca.crt\0.evil\n", 23)), -1);
    // The length 23 is 16 bytes up to the zero, the zero itself, 5 for `.evil` and the newline.
    // Without it the string would end at the zero and the text would be a valid `ca` line.
    EXPECT_EQ(error, path + ":1: not a key = value or comment line");
    // These 70000 bytes are also one overlong line, yet the error names the file's size and no
    // line: the size limit comes first.
    EXPECT_EQ(readText(std::string(70000, '#')), -1);
    EXPECT_EQ(error, path + ": larger than 65536 bytes");
}

TEST(ConfigPath, XdgConfigHomeThenHomesConfigFolder)
{
    struct Case {
        const char *xdg;   // null: unset
        const char *home;  // null: unset
        const char *path;
    };
    // XDG_CONFIG_HOME counts only when it is an absolute path; empty, relative and unset all fall
    // back to HOME.
    const Case cases[] = {
        {"/x/conf", "/home/a", "/x/conf/readerctl/readerctl.conf"},
        {"", "/home/a", "/home/a/.config/readerctl/readerctl.conf"},
        {"relative", "/home/a", "/home/a/.config/readerctl/readerctl.conf"},
        {nullptr, "/home/a", "/home/a/.config/readerctl/readerctl.conf"},
        {nullptr, nullptr, ""},
    };
    const char *savedXdg = std::getenv("XDG_CONFIG_HOME");
    const char *savedHome = std::getenv("HOME");
    // The values are copied because setenv and unsetenv may invalidate what getenv returned.
    // Afterwards the two pointers serve only to tell set from unset.
    const std::string xdgBefore = savedXdg ? savedXdg : "";
    const std::string homeBefore = savedHome ? savedHome : "";
    for (const Case &c : cases) {
        c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
        c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
        // EXPECT, not ASSERT: a failed case must not leave the function before the environment is
        // restored below.
        EXPECT_EQ(clientConfigPath(), c.path) << (c.xdg ? c.xdg : "(unset)");
    }
    savedXdg ? ::setenv("XDG_CONFIG_HOME", xdgBefore.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    savedHome ? ::setenv("HOME", homeBefore.c_str(), 1) : ::unsetenv("HOME");
}

// The values differ from those the tests give on the command line, and the timeout of 2 from the 5
// used without a file, so a result shows which source it came from.
ClientConfig siteDefaults()
{
    ClientConfig d;
    d.tls = true;
    d.ca = "/pki/ca.crt";
    d.cert = "/pki/me.crt";
    d.key = "/pki/me.key";
    d.tlsPort = 9443;
    d.timeoutSeconds = 2;
    d.interface = "eth1";
    return d;
}

TEST(TlsCommandLine, OptionsWinOverTheFileAndTlsTakesItsOwnPort)
{
    const std::vector<std::string> tls = {"--tls",    "--ca",  "/a/ca.crt", "--cert",
                                          "/a/c.crt", "--key", "/a/c.key"};
    struct Case {
        std::vector<std::string> args;
        bool fromFile;
        bool on;
        uint16_t port;
        double timeout;
        const char *ca;
    };
    // `args` is a copy, so the command word stays first and the TLS options follow the case's own.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), tls.begin(), tls.end());
        return args;
    };
    // Each setting is chosen on its own: `relay` with `--ca /b/ca.crt` takes that CA but keeps
    // port 9443 and timeout 2 from the file. `--no-tls` drops the file's CA and TLS port, giving
    // 8001 and an empty CA, while the timeout stays 2. An explicit `--port 7443` wins over the TLS
    // port.
    const Case cases[] = {
        {with({"get", "url", "--host", "10.0.0.1"}), false, true, kTlsPort, 5, "/a/ca.crt"},
        {with({"status", "--host", "10.0.0.1", "--port", "7443", "--timeout", "9"}), false, true,
         7443, 9, "/a/ca.crt"},
        {{"get", "url", "--host", "10.0.0.1"}, true, true, 9443, 2, "/pki/ca.crt"},
        {{"relay", "--host", "10.0.0.1", "--ca", "/b/ca.crt"}, true, true, 9443, 2, "/b/ca.crt"},
        {{"get", "url", "--host", "10.0.0.1", "--no-tls"}, true, false, 8001, 2, ""},
        {{"get", "url", "--host", "10.0.0.1"}, false, false, 8001, 5, ""},
    };
    for (const Case &c : cases) {
        Invocation call;
        std::string error;
        SCOPED_TRACE(c.args[0] + (c.fromFile ? " with the file" : ""));
        ASSERT_EQ(
            parseArguments(c.args, &call, &error, c.fromFile ? siteDefaults() : ClientConfig{}),
            kExitOk)
            << error;
        EXPECT_EQ(call.tls.on, c.on);
        EXPECT_EQ(call.port, c.port);
        EXPECT_EQ(call.timeoutSeconds, c.timeout);
        EXPECT_EQ(call.tls.ca, c.ca);
    }

    // discover takes the interface and the TLS port from the file.
    Invocation call;
    std::string error;
    ASSERT_EQ(parseArguments({"discover"}, &call, &error, siteDefaults()), kExitOk) << error;
    EXPECT_TRUE(call.tls.on);
    EXPECT_EQ(call.interface, "eth1");
    EXPECT_EQ(call.tlsPort, 9443);
    // Unlike the requests above, discover keeps both ports: TLS being on does not replace `port`,
    // and the TLS one is in tlsPort.
    EXPECT_EQ(call.port, 8000);
}

TEST(TlsCommandLine, MistakesAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        const char *error;
    };
    // No file defaults are passed here, so `--ca` without `--tls` is refused; the `relay` case
    // above may leave out `--tls` because its defaults turn TLS on.
    const Case cases[] = {
        {{"get", "url", "--host", "10.0.0.1", "--tls"}, "--tls needs --ca FILE, or `ca = FILE`"},
        {{"get", "url", "--host", "10.0.0.1", "--tls", "--ca", "/c", "--cert", "/c"},
         "--tls needs --key FILE"},
        {{"get", "url", "--host", "10.0.0.1", "--ca", "/c"}, "--ca is for --tls"},
        {{"get", "url", "--host", "10.0.0.1", "--tls", "--no-tls"}, "contradict each other"},
        {{"get", "url", "--host", "10.0.0.1", "--tls=1"}, "--tls takes no value"},
        {{"get", "url", "--host", "10.0.0.1", "--tls", "--ca", "/c", "--cert", "/c", "--key", "/k",
          "--name", "a/b"},
         "--name `a/b`: "},
        {{"discover", "--timeout", "3"}, "--timeout is no option of `discover`"},
        {{"set", "net", "--udp", "--old-ip", "10.0.0.1", "--tls"}, "--tls is no option of"},
        {{"provision", "--root", "/r", "--pki", "/p"}, "--pki DIR and --reader NAME go together"},
        {{"provision", "--root", "/r", "--plain", "off"}, "leaves no way to manage the reader"},
        {{"provision", "--root", "/r", "--relay", "no"}, "--relay takes on or off, not `no`"},
        {{"pki", "issue", "--reader", "a", "--client", "b"}, "one of --reader NAME and --client"},
        {{"pki", "issue", "--client", "b", "--ip", "10.0.0.1"}, "--ip is for --reader"},
        {{"pki", "issue", "--reader", "b", "--ip", "10.0.0.256"}, "is no dotted IPv4 address"},
        {{"pki", "issue", "--reader", "../b"}, "--reader `../b`: "},
        {{"pki", "init"}, "`pki` needs 1 more word(s)"},
        {{"pki", "renew"}, "`pki` takes init or issue"},
    };
    for (const Case &c : cases) {
        Invocation call;
        std::string error;
        SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
        EXPECT_EQ(parseArguments(c.args, &call, &error), kExitUsage);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(TlsCommandLine, PkiAndProvisionTakeTheirValues)
{
    Invocation call;
    std::string error;
    ASSERT_EQ(
        parseArguments({"pki", "issue", "--reader", "lobby", "--ip", "10.0.0.7"}, &call, &error),
        kExitOk)
        << error;
    EXPECT_EQ(call.action, Action::PkiIssue);
    EXPECT_EQ(call.pkiDir, ".");
    EXPECT_FALSE(call.clientCert);
    EXPECT_EQ(call.ip, "10.0.0.7");
    // `call` is reused from here on, so each parse must also replace what the one before it left.
    ASSERT_EQ(parseArguments({"pki", "init", "/site"}, &call, &error), kExitOk) << error;
    EXPECT_EQ(call.subject, "readerd site CA");

    ASSERT_EQ(parseArguments({"provision", "--root", "/r", "--pki", "/p", "--reader", "lobby",
                              "--plain", "off", "--relay", "off"},
                             &call, &error),
              kExitOk)
        << error;
    EXPECT_TRUE(call.management.wanted);
    EXPECT_EQ(call.management.readerName, "lobby");
    EXPECT_EQ(call.management.plain, "off");
    // An option not given stays empty, which keeps it apart from an explicit `off`.
    EXPECT_EQ(call.management.udpSetNet, "");
    // Without the management options provision is what it was.
    ASSERT_EQ(parseArguments({"provision", "--root", "/r"}, &call, &error), kExitOk) << error;
    // The previous parse left this true, so false shows that it was reset.
    EXPECT_FALSE(call.management.wanted);
}

}  // namespace
