// The proxy of the session: the texts of the environment and of the desktop
// read into proxy settings by their precedence, with the values that name no
// usable proxy passed over; the browser proxy from the same sources; the
// desktop's settings read by running gsettings with a deadline; and no
// password in what is logged.
#include "uSystemProxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// The desktop's settings as gsettings lists them, in manual mode unless told.
std::string Desktop(const std::string& SocksHost, int SocksPort, const std::string& HttpHost, int HttpPort,
                    const std::string& Mode = "'manual'", const std::string& Auth = "") {
    std::string T = "org.gnome.system.proxy autoconfig-url ''\n"
                    "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
                    "org.gnome.system.proxy mode " +
                    Mode + "\n";
    T += "org.gnome.system.proxy.http host " + HttpHost + "\n";
    T += "org.gnome.system.proxy.http port " + std::to_string(HttpPort) + "\n";
    T += Auth.empty() ? "org.gnome.system.proxy.http use-authentication false\n" : Auth;
    T += "org.gnome.system.proxy.socks host " + SocksHost + "\n";
    T += "org.gnome.system.proxy.socks port " + std::to_string(SocksPort) + "\n";
    return T;
}

TEST(SystemProxy, TheTextsOfTheSessionByTheirPrecedence) {
    const std::string LongUser(256, 'u');
    const std::string Auth = "org.gnome.system.proxy.http use-authentication true\n"
                             "org.gnome.system.proxy.http authentication-user 'ann'\n"
                             "org.gnome.system.proxy.http authentication-password \"it's\"\n";
    struct TCase {
        const char* Name;
        TSystemProxyTexts Texts;
        uint8_t Mode;
        const char* Host;
        uint16_t Port;
        const char* User;
        const char* Password;
        const char* Source;
    };
    const TCase Cases[] = {
        {"socks5", {"socks5://127.0.0.1:1080", "", ""}, 1, "127.0.0.1", 1080, "", "", "all_proxy"},
        {"socks5h, escaped credentials, default port",
         {"SOCKS5H://u%40x:p%3Aw@proxy.lan/", "", ""},
         1,
         "proxy.lan",
         1080,
         "u@x",
         "p:w",
         "all_proxy"},
        {"http with credentials",
         {"", "http://user:secret@10.0.0.1:3128/", ""},
         2,
         "10.0.0.1",
         3128,
         "user",
         "secret",
         "http_proxy"},
        {"http without scheme or port", {"", "web.proxy", ""}, 2, "web.proxy", 80, "", "", "http_proxy"},
        {"http_proxy before an http all_proxy",
         {"http://a:81", "http://b:82", ""},
         2,
         "b",
         82,
         "",
         "",
         "http_proxy"},
        {"an http all_proxy alone", {"http://a:81", "", ""}, 2, "a", 81, "", "", "all_proxy"},
        {"socks5 before http", {"socks5://s:1", "http://h:2", ""}, 1, "s", 1, "", "", "all_proxy"},
        {"a socks5 http_proxy", {"", "socks5://s:1081", ""}, 1, "s", 1081, "", "", "http_proxy"},
        {"junk passed over", {"not a url at all", "http://h:3128", ""}, 2, "h", 3128, "", "", "http_proxy"},
        {"environment before the desktop",
         {"", "http://env:1", Desktop("'desk'", 1080, "''", 0)},
         2,
         "env",
         1,
         "",
         "",
         "http_proxy"},
        {"desktop socks before desktop http",
         {"", "", Desktop("'10.1.1.1'", 1081, "'web'", 8080)},
         1,
         "10.1.1.1",
         1081,
         "",
         "",
         "desktop"},
        {"desktop http is the browser's",
         {"", "", Desktop("''", 0, "'web'", 8080)},
         3,
         "web",
         8080,
         "",
         "",
         "desktop"},
        {"desktop http with a password is the user's",
         {"", "", Desktop("''", 0, "'web'", 8080, "'manual'", Auth)},
         2,
         "web",
         8080,
         "ann",
         "it's",
         "desktop"},
        {"desktop not in manual mode",
         {"", "", Desktop("'s'", 1080, "'web'", 8080, "'none'")},
         0,
         "",
         0,
         "",
         "",
         ""},
        {"desktop IPv6 host", {"", "", Desktop("'::1'", 1080, "''", 0)}, 0, "", 0, "", "", ""},
        {"desktop port out of range", {"", "", Desktop("'s'", 70000, "'web'", 0)}, 0, "", 0, "", "", ""},
        {"desktop junk", {"", "", "no schema here\n\n"}, 0, "", 0, "", "", ""},
        {"empty", {"", "", ""}, 0, "", 0, "", "", ""},
        {"blanks", {"   ", "\t", ""}, 0, "", 0, "", "", ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TProxySettings S;
        uint8_t Mode = 99;
        std::string Source;
        EXPECT_EQ(ParseSystemProxy(C.Texts, S, Mode, &Source), C.Mode != 0);
        EXPECT_EQ(Mode, C.Mode);
        EXPECT_EQ(S.Kind, C.Mode);
        EXPECT_EQ(S.Host, C.Host);
        EXPECT_EQ(S.Port, C.Port);
        EXPECT_EQ(S.User, C.User);
        EXPECT_EQ(S.Password, C.Password);
        if (C.Mode != 0) {
            EXPECT_EQ(Source, C.Source);
        }
    }

    // Values that name no usable proxy, each on its own.
    for (const std::string& Bad :
         {std::string("http://"), std::string("http://:8080"), std::string("socks5://host:0"),
          std::string("socks5://host:65536"), std::string("http://host:80a"), std::string("http://host:"),
          std::string("http://host:-1"), std::string("socks4://h:1080"), std::string("https://h:443"),
          std::string("socks5://[::1]:1080"), std::string("http://[2001:db8::1]:3128"), std::string("::1"),
          std::string("http://ho st:1"), std::string("http://h\x01:1"), std::string("http://h%41:1"),
          std::string("http://" + LongUser + ":p@h:1"), std::string("socks5://u:p%0@h"),
          std::string("socks5://u:%00@h"), std::string("http://..:1")}) {
        SCOPED_TRACE(Bad);
        TProxySettings S;
        EXPECT_FALSE(ParseProxyUrl(Bad, S));
        EXPECT_EQ(S.Kind, ProxyKindNone);
        uint8_t Mode = 99;
        EXPECT_FALSE(ParseSystemProxy({Bad, Bad, ""}, S, Mode));
        EXPECT_EQ(Mode, ProxyKindNone);
    }
}

TEST(SystemProxy, TheBrowserProxyIsTheSessionsHttpProxy) {
    struct TCase {
        TSystemProxyTexts Texts;
        const char* Text;
    };
    const TCase Cases[] = {
        {{"", "http://u:p@h:3128/x", ""}, "h:3128"},
        {{"http://a:81", "", ""}, "a:81"},
        {{"socks5://s:1080", "", ""}, ""},
        {{"", "", Desktop("''", 0, "'web'", 8080)}, "web:8080"},
        {{"", "http://env:1", Desktop("''", 0, "'web'", 8080)}, "env:1"},
        {{"", "", Desktop("'s'", 1080, "''", 0)}, ""},
        {{"", "", ""}, ""},
    };
    for (const TCase& C : Cases)
        EXPECT_EQ(BrowserProxyText(C.Texts), C.Text) << C.Texts.AllProxy << "|" << C.Texts.HttpProxy;
}

TEST(SystemProxy, TheLogNamesNoPassword) {
    TProxySettings S;
    ASSERT_TRUE(ParseProxyUrl("socks5://ann:s3cr3t@10.0.0.1:1080", S));
    const std::string Text = DescribeProxy(S);
    EXPECT_NE(Text.find("10.0.0.1:1080"), std::string::npos) << Text;
    EXPECT_NE(Text.find("ann"), std::string::npos) << Text;
    EXPECT_EQ(Text.find("s3cr3t"), std::string::npos) << Text;
}

// Sets environment values for one test and puts the old ones back.
class TScopedEnvironment {
public:
    void Set(const char* Name, const std::optional<std::string>& Value) {
        const char* Old = std::getenv(Name);
        FSaved.emplace_back(Name, Old ? std::optional<std::string>(Old) : std::nullopt);
        if (Value)
            setenv(Name, Value->c_str(), 1);
        else
            unsetenv(Name);
    }
    ~TScopedEnvironment() {
        for (auto It = FSaved.rbegin(); It != FSaved.rend(); ++It) {
            if (It->second)
                setenv(It->first.c_str(), It->second->c_str(), 1);
            else
                unsetenv(It->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

TEST(SystemProxy, ProgramsRunWithoutAShellWithinTheirDeadline) {
    struct TCase {
        std::vector<std::string> Argv;
        uint32_t TimeoutMs;
        bool Ok;
        const char* Out;
    };
    const TCase Cases[] = {
        {{"printf", "%s|", "a b", "*"}, 5000, true, "a b|*|"},
        {{"false"}, 5000, false, ""},
        {{"no-such-program-of-lodra"}, 5000, false, ""},
        {{"sleep", "30"}, 100, false, ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Argv[0]);
        std::string Out;
        EXPECT_EQ(ReadProgramOutput(C.Argv, C.TimeoutMs, DesktopProxyMaxOutput, Out), C.Ok);
        EXPECT_EQ(Out, C.Out);
    }
}

// With nothing in the environment the desktop's settings count; they come
// from the gsettings first in PATH, asked for the proxy schema.
TEST(SystemProxy, TheDesktopIsAskedWhenTheEnvironmentNamesNone) {
    testsupport::TempDir Dir;
    const std::string Fake = Dir / "gsettings";
    {
        std::ofstream F(Fake);
        F << "#!/bin/sh\n"
          << "[ \"$1 $2\" = 'list-recursively org.gnome.system.proxy' ] || exit 1\n"
          << "cat <<'EOF'\n"
          << Desktop("'127.0.0.9'", 1090, "'web'", 8080) << "EOF\n";
    }
    fs::permissions(Fake, fs::perms::owner_all);
    TScopedEnvironment Env;
    for (const char* Name : {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY"})
        Env.Set(Name, std::nullopt);
    const char* Path = std::getenv("PATH");
    Env.Set("PATH", Dir.Path() + ":" + (Path ? Path : ""));

    TProxySettings S;
    uint8_t Mode = 0;
    std::string Source;
    ASSERT_TRUE(ReadSystemProxy(S, Mode, &Source));
    EXPECT_EQ(Mode, ProxyKindSocks5);
    EXPECT_EQ(S.Host, "127.0.0.9");
    EXPECT_EQ(S.Port, 1090);
    EXPECT_EQ(Source, "desktop");
    EXPECT_EQ(ReadBrowserProxyText(), "web:8080");

    Env.Set("http_proxy", "http://env.proxy:3128");
    ASSERT_TRUE(ReadSystemProxy(S, Mode, &Source));
    EXPECT_EQ(Mode, ProxyKindHttp);
    EXPECT_EQ(Source, "http_proxy");
    EXPECT_EQ(ReadBrowserProxyText(), "env.proxy:3128");
}

} // namespace
