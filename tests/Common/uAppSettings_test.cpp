#include "uAppSettings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

#include "support/TempDir.h"
#include "uQXDbMgr.h"
#include "uUnrar.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Every variable the settings read is cleared for a test and set back after it.
class SettingsEnv {
public:
    SettingsEnv() {
        for (const char* name : Names) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            unsetenv(name);
        }
    }
    ~SettingsEnv() {
        for (const char* name : Names)
            unsetenv(name);
        for (const auto& [name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    static constexpr const char* Names[] = {"LODRA_API_HOST",       "LODRA_WEB_HOST",          "LODRA_LOG_HOST",
                                            "LODRA_INSTALL_HOST",   "LODRA_TRUSTED_HOSTS",     "LODRA_LOGIN_HOST",
                                            "LODRA_RELAY_AGENT_PROXY", "LODRA_ACK_SERVER", "LODRA_FALLBACK_SERVERS"};

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

void WriteSettingsFile(const std::string& Path, const std::string& Text, mode_t Mode) {
    std::ofstream(Path, std::ios::binary) << Text;
    chmod(Path.c_str(), Mode);
}

mode_t ModeOf(const std::string& Path) {
    struct stat st {};
    EXPECT_EQ(stat(Path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

uint32_t IP(const char* Text) {
    in_addr a{};
    inet_pton(AF_INET, Text, &a);
    return a.s_addr;
}

TEST(AppSettings, WithoutAFileTheBuiltInSecretsHoldAndNoEndpointIsSet) {
    SettingsEnv env;
    TempDir dir;
    const TAppSettings s = LoadAppSettings(dir / "Settings.ini");
    EXPECT_EQ(s.DatabasePassword, QXDefaultDbPassword);
    EXPECT_EQ(s.ArchivePassword, DefaultUnrarPassword);
    EXPECT_EQ(s.TextKey, DefaultTextEncryptionKey);
    EXPECT_EQ(s.TextIV, DefaultTextEncryptionIV);
    EXPECT_EQ(s.InstallDigestSalt, DefaultInstallDigestSalt);
    EXPECT_TRUE(s.ApiHost.empty());
    EXPECT_FALSE(s.AckServer.Valid());
    EXPECT_TRUE(s.FallbackServers.empty());
    EXPECT_EQ(s.UnprovenPeerRate, DefaultUnprovenPeerRate);
    EXPECT_EQ(s.MaxUnpackedMiB, DefaultMaxUnpackedMiB);
    EXPECT_TRUE(s.Problems.empty());
}

TEST(AppSettings, TheFileOverridesTheDefaultsAndTheEnvironmentOverridesTheFile) {
    SettingsEnv env;
    TempDir dir;
    const std::string file = dir / "Settings.ini";
    WriteSettingsFile(file,
              "[Secrets]\nDatabasePassword=abc=def;1\nTextKey=0102030405060708\nTextIV=zz\nInstallDigestSalt=s4lt\n"
              "[Endpoints]\nApiHost=http://api.example:81/\nWebHost=http://web.example\n"
              "AckServer=10.1.2.3:5000\nFallbackServers=10.0.0.1:1, 10.0.0.2:2\n",
              0600);
    setenv("LODRA_API_HOST", "http://127.0.0.1:4000//", 1);
    setenv("LODRA_ACK_SERVER", "127.0.0.9:7001", 1);
    const TAppSettings s = LoadAppSettings(file);
    EXPECT_EQ(s.DatabasePassword, "abc=def;1");
    EXPECT_EQ(s.ArchivePassword, DefaultUnrarPassword);
    EXPECT_EQ(s.TextKey, (TDESBlock{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(s.InstallDigestSalt, "s4lt");
    // A bad value keeps its default and is named without being repeated.
    EXPECT_EQ(s.TextIV, DefaultTextEncryptionIV);
    ASSERT_EQ(s.Problems.size(), 1u);
    EXPECT_NE(s.Problems[0].find("TextIV"), std::string::npos);
    EXPECT_EQ(s.ApiHost, "http://127.0.0.1:4000");
    EXPECT_EQ(s.WebHost, "http://web.example");
    EXPECT_EQ(s.AckServer, (TSettingsEndpoint{IP("127.0.0.9"), 7001}));
    ASSERT_EQ(s.FallbackServers.size(), 2u);
    EXPECT_EQ(s.FallbackServers[1], (TSettingsEndpoint{IP("10.0.0.2"), 2}));
}

TEST(AppSettings, AFileOthersCanReadIsMadeOwnerOnlyAndALinkIsNotFollowed) {
    SettingsEnv env;
    TempDir dir;
    const std::string file = dir / "Settings.ini";
    WriteSettingsFile(file, "[Secrets]\nArchivePassword=p1\n", 0644);
    const TAppSettings s = LoadAppSettings(file);
    EXPECT_EQ(s.ArchivePassword, "p1");
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(s.Problems.size(), 1u);

    // Somebody's link in place of the file could make the client read (and
    // change the mode of) a file of the link's choosing.
    const std::string target = dir / "other.ini";
    WriteSettingsFile(target, "[Secrets]\nArchivePassword=p2\n", 0644);
    const std::string link = dir / "Linked.ini";
    fs::create_symlink(target, link);
    const TAppSettings l = LoadAppSettings(link);
    EXPECT_EQ(l.ArchivePassword, DefaultUnrarPassword);
    EXPECT_EQ(l.Problems.size(), 1u);
    EXPECT_EQ(ModeOf(target), 0644u);
}

TEST(AppSettings, SavedSettingsAreOwnerOnlyAndReadBackTheSame) {
    SettingsEnv env;
    TempDir dir;
    const std::string file = dir / "Settings.ini";
    TAppSettings s;
    s.DatabasePassword = "pw";
    s.TextKey = {8, 7, 6, 5, 4, 3, 2, 1};
    s.ApiHost = "http://a";
    s.TrustedHosts = "a:1,b:2";
    s.AckServer = {IP("127.0.0.2"), 9};
    s.FallbackServers = {{IP("127.0.0.3"), 10}, {IP("127.0.0.4"), 11}};
    s.UnprovenPeerRate = 64;
    s.MaxUnpackedMiB = 300;
    ASSERT_TRUE(SaveAppSettings(file, s));
    EXPECT_EQ(ModeOf(file), 0600u);
    const TAppSettings r = LoadAppSettings(file);
    EXPECT_EQ(r.DatabasePassword, "pw");
    EXPECT_EQ(r.TextKey, s.TextKey);
    EXPECT_EQ(r.TextIV, s.TextIV);
    EXPECT_EQ(r.ApiHost, "http://a");
    EXPECT_EQ(r.TrustedHosts, "a:1,b:2");
    EXPECT_EQ(r.AckServer, s.AckServer);
    EXPECT_EQ(r.FallbackServers, s.FallbackServers);
    EXPECT_EQ(r.UnprovenPeerRate, 64);
    EXPECT_EQ(r.MaxUnpackedMiB, 300);
    EXPECT_TRUE(r.Problems.empty());
}

TEST(AppSettings, TheUnprovenPeerRateTakesOnlyARate) {
    SettingsEnv env;
    TempDir dir;
    const std::string file = dir / "Settings.ini";
    for (const char* Bad : {"", "0", "-5", "12x", "99999999999"}) {
        WriteSettingsFile(file, std::string("[Network]\nUnprovenPeerRate=") + Bad + "\n", 0600);
        const TAppSettings s = LoadAppSettings(file);
        EXPECT_EQ(s.UnprovenPeerRate, DefaultUnprovenPeerRate) << Bad;
        ASSERT_EQ(s.Problems.size(), 1u) << Bad;
        EXPECT_NE(s.Problems[0].find("UnprovenPeerRate"), std::string::npos);
    }
    WriteSettingsFile(file, "[Network]\nUnprovenPeerRate= 512 \n", 0600);
    EXPECT_EQ(LoadAppSettings(file).UnprovenPeerRate, 512);
}

TEST(AppSettings, TheUnpackLimitTakesOnlyASize) {
    SettingsEnv env;
    TempDir dir;
    const std::string file = dir / "Settings.ini";
    for (const char* Bad : {"", "0", "-5", "12x", "16777217", "99999999999999999999"}) {
        WriteSettingsFile(file, std::string("[Packages]\nMaxUnpackedMiB=") + Bad + "\n", 0600);
        const TAppSettings s = LoadAppSettings(file);
        EXPECT_EQ(s.MaxUnpackedMiB, DefaultMaxUnpackedMiB) << Bad;
        ASSERT_EQ(s.Problems.size(), 1u) << Bad;
        EXPECT_NE(s.Problems[0].find("MaxUnpackedMiB"), std::string::npos);
    }
    WriteSettingsFile(file, "[Packages]\nMaxUnpackedMiB= 16777216 \n", 0600);
    EXPECT_EQ(LoadAppSettings(file).MaxUnpackedMiB, int64_t(1) << 24);
}

TEST(AppSettings, EndpointsAndTheirLists) {
    struct Case {
        const char* Text;
        std::optional<TSettingsEndpoint> Want;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", TSettingsEndpoint{IP("127.0.0.1"), 7000}},
        {" 10.0.0.1:1 ", TSettingsEndpoint{IP("10.0.0.1"), 1}},
        {"10.0.0.1:65535", TSettingsEndpoint{IP("10.0.0.1"), 65535}},
        {"10.0.0.1:0", std::nullopt},
        {"10.0.0.1:65536", std::nullopt},
        {"10.0.0.1:+80", std::nullopt},
        {"10.0.0.1", std::nullopt},
        {"0.0.0.0:80", std::nullopt},
        {"host.example:80", std::nullopt},
        {":80", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        TSettingsEndpoint e;
        EXPECT_EQ(ParseSettingsEndpoint(c.Text, e), c.Want.has_value()) << c.Text;
        if (c.Want) {
            EXPECT_EQ(e, *c.Want) << c.Text;
        }
    }

    SettingsEnv env;
    setenv("LODRA_FALLBACK_SERVERS",
           "1.0.0.1:1,1.0.0.2:1,1.0.0.3:1,1.0.0.4:1,1.0.0.5:1,1.0.0.6:1,1.0.0.7:1,1.0.0.8:1,1.0.0.9:1", 1);
    TempDir dir;
    const TAppSettings s = LoadAppSettings(dir / "none.ini");
    EXPECT_TRUE(s.FallbackServers.empty());
    EXPECT_EQ(s.Problems.size(), 1u);
}

TEST(AppSettings, TheSecretsBecomeTheProcesssOwn) {
    TAppSettings s;
    s.ArchivePassword = "archive";
    s.TextKey = {1, 1, 1, 1, 1, 1, 1, 1};
    s.TextIV = {2, 2, 2, 2, 2, 2, 2, 2};
    ApplyAppSecrets(s);
    EXPECT_EQ(UnrarPassword(), "archive");
    EXPECT_EQ(GetTextEncryptionKey(), s.TextKey);
    EXPECT_EQ(GetTextEncryptionIV(), s.TextIV);
    ApplyAppSecrets(TAppSettings());
    EXPECT_EQ(UnrarPassword(), DefaultUnrarPassword);
}

} // namespace
