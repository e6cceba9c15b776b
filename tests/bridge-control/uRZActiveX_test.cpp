// The bridge library through its C API: the host of page addresses (exact
// host, http and https only), the safety-options table, StartGame's refusal,
// the scheme addresses' decoding, and registration and unregistration of the
// scheme handler in temporary XDG folders. What the host check lets through
// is tested with a client to start, in NBActiveXOpen_integration_test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/TempDir.h"
#include "support/UserFolders.h"
#include "uRZActiveX.h"

namespace fs = std::filesystem;

namespace {

// The whole program runs on user folders and an object root of its own, so
// that no case reads or writes the user's settings or meets a client of the
// user, whatever it calls.
class TPrivateUser : public ::testing::Environment {
public:
    void SetUp() override {
        testsupport::UseUserFolders(dir_.Path());
        setenv(BridgeTestObjectRootEnv, (dir_ / "objects").c_str(), 1);
    }

private:
    testsupport::TempDir dir_;
};
const auto* const gPrivateUser = ::testing::AddGlobalTestEnvironment(new TPrivateUser);

std::string ReadAll(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BridgeHost, PageUrlsAreJudgedByTheirExactHost) {
    struct Case {
        const char* Url;
        const char* Host;
    };
    const Case cases[] = {
        {"http://www.example.test/game?id=1", "www.example.test"},
        {"HTTPS://WWW.Example.test:8443/x", "www.example.test"},
        {"http://user:pw@www.example.test/", "www.example.test"},
        {"http://www.example.test.evil.test/", "www.example.test.evil.test"},
        {"http://evil.test\\@www.example.test/", "evil.test"},
        {"HTTPS://evil.test\\\\@www.example.test/", "evil.test"},
        {"ftp://www.example.test/", ""},
        {"javascript:alert(1)", ""},
        {"file:///etc/passwd", ""},
        {"http://[::1]:80/", "[::1]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BridgeUrlHost(c.Url), c.Host) << c.Url;
}

TEST(BridgeObject, SafetyOptionsAndStartGame) {
    struct Case {
        const char* Riid;
        int32_t Result;
        uint32_t Options;
    };
    const Case cases[] = {
        {"IDispatch", NBX_S_OK, 3},
        {"ICoRZActiveX", NBX_S_OK, 3},
        {"{76E03377-5E1F-4005-A6CE-F4D413DCB5BA}", NBX_S_OK, 3},
        {"{cb5bdc81-93c1-11cf-8f20-00805f2cd064}", NBX_S_OK, 3},
        {"IPersistStream", NBX_E_NOINTERFACE, 0},
    };
    for (const Case& c : cases) {
        uint32_t supported = 99, enabled = 99;
        EXPECT_EQ(NBActiveX_GetInterfaceSafetyOptions(c.Riid, &supported, &enabled), c.Result) << c.Riid;
        EXPECT_EQ(supported, c.Options) << c.Riid;
        EXPECT_EQ(enabled, c.Options) << c.Riid;
        EXPECT_EQ(NBActiveX_SetInterfaceSafetyOptions(c.Riid, 3, 3), c.Result) << c.Riid;
    }
    uint32_t one = 0;
    EXPECT_EQ(NBActiveX_GetInterfaceSafetyOptions("IDispatch", nullptr, &one), NBX_E_POINTER);
    EXPECT_EQ(NBActiveX_GetInterfaceSafetyOptions("IDispatch", &one, nullptr), NBX_E_POINTER);
    EXPECT_EQ(NBActiveX_StartGame(1001, "<b>text of a page</b>"), NBX_E_NOTIMPL);
}

TEST(BridgeScheme, AddressesDecode) {
    EXPECT_EQ(BridgeRequestOfAddress("lodra-game:%7B%22id%22%3A1001%7D"), R"({"id":1001})");
    EXPECT_EQ(BridgeRequestOfAddress("LODRA-GAME://%7B%22id%22%3A1%7D"), R"({"id":1})");
    EXPECT_EQ(BridgeRequestOfAddress("lodra-game:%7"), "%7");
    EXPECT_EQ(BridgeRequestOfAddress("http://x/"), "");
}

// The Exec line of our handler (beside the test program): the path as it is,
// or quoted when it holds a blank (xdg-open's generic way strips no quotes).
std::string OurExecLine() {
    const std::string handler = fs::read_symlink("/proc/self/exe").parent_path().string() + "/NBActiveXOpen";
    return "Exec=" + (handler.find(' ') == std::string::npos ? handler : "\"" + handler + "\"") + " %u\n";
}

class BridgeRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        Save("XDG_DATA_HOME", oldData_);
        Save("XDG_CONFIG_HOME", oldConfig_);
        setenv("XDG_DATA_HOME", (dir.Path() + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir.Path() + "/config").c_str(), 1);
    }
    void TearDown() override {
        Restore("XDG_DATA_HOME", oldData_);
        Restore("XDG_CONFIG_HOME", oldConfig_);
    }
    static void Save(const char* Name, std::unique_ptr<std::string>& Old) {
        if (const char* v = std::getenv(Name)) Old = std::make_unique<std::string>(v);
    }
    static void Restore(const char* Name, const std::unique_ptr<std::string>& Old) {
        if (Old)
            setenv(Name, Old->c_str(), 1);
        else
            unsetenv(Name);
    }
    testsupport::TempDir dir;

private:
    std::unique_ptr<std::string> oldData_, oldConfig_;
};

TEST_F(BridgeRegistration, RegisterAndUnregisterLeaveTheFoldersAsTheyWere) {
    const std::string mime = dir.Path() + "/config/mimeapps.list";
    const std::string desktop = dir.Path() + "/data/applications/lodra-game-handler.desktop";

    // Without a list beforehand: both files come and go.
    ASSERT_EQ(DllRegisterServer(), NBX_S_OK);
    const std::string entry = ReadAll(desktop);
    EXPECT_NE(entry.find(OurExecLine()), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/lodra-game;"), std::string::npos);
    EXPECT_NE(ReadAll(mime).find("x-scheme-handler/lodra-game=lodra-game-handler.desktop"), std::string::npos);
    ASSERT_EQ(DllUnregisterServer(), NBX_S_OK);
    EXPECT_FALSE(fs::exists(desktop));
    EXPECT_FALSE(fs::exists(mime));

    // With a list of the user's own: only our line comes and goes.
    const std::string own = "[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\n"
                            "image/png=viewer.desktop;\n";
    fs::create_directories(dir.Path() + "/config");
    std::ofstream(mime, std::ios::binary) << own;
    ASSERT_EQ(DllRegisterServer(), NBX_S_OK);
    ASSERT_EQ(DllRegisterServer(), NBX_S_OK); // twice: still one line
    const std::string registered = ReadAll(mime);
    EXPECT_EQ(registered.find("x-scheme-handler/lodra-game="), registered.rfind("x-scheme-handler/lodra-game="));
    EXPECT_NE(registered.find("text/html=firefox.desktop"), std::string::npos);
    ASSERT_EQ(DllUnregisterServer(), NBX_S_OK);
    EXPECT_EQ(ReadAll(mime), own);
    EXPECT_FALSE(fs::exists(desktop));
}

} // namespace

namespace {

TEST_F(BridgeRegistration, AnotherProgramFolderKeepsTheSchemeWhileItsClientIsThere) {
    const std::string desktop = dir.Path() + "/data/applications/lodra-game-handler.desktop";
    const fs::path other = fs::path(dir.Path()) / "other \"install\"";
    fs::create_directories(other);
    fs::create_directories(fs::path(desktop).parent_path());
    const std::string theirs = "[Desktop Entry]\nType=Application\nExec=\"" + dir.Path() +
                               "/other \\\"install\\\"/NBActiveXOpen\" %u\nMimeType=x-scheme-handler/lodra-game;\n";
    std::ofstream(desktop, std::ios::binary) << theirs;
    const fs::path client = other / "Lodra";
    std::ofstream(client) << "#!/bin/sh\n";

    struct Case {
        fs::perms Mode;
        bool Kept;
    };
    for (const Case& c : {Case{fs::perms::owner_read | fs::perms::owner_write, false},
                          Case{fs::perms::owner_all, true}}) {
        std::ofstream(desktop, std::ios::binary | std::ios::trunc) << theirs;
        fs::permissions(client, c.Mode);
        ASSERT_EQ(DllRegisterServer(), NBX_S_OK);
        const std::string now = ReadAll(desktop);
        EXPECT_EQ(now == theirs, c.Kept) << now;
        if (!c.Kept) {
            EXPECT_NE(now.find(OurExecLine()), std::string::npos) << now;
        }
    }
    // The unquoted form of a folder without blanks (the one xdg-open's
    // generic way can run) is another folder's registration too.
    const fs::path plain = fs::path(dir.Path()) / "plain";
    fs::create_directories(plain);
    std::ofstream(plain / "Lodra") << "#!/bin/sh\n";
    fs::permissions(plain / "Lodra", fs::perms::owner_all);
    const std::string plainEntry = "[Desktop Entry]\nType=Application\nExec=" + (plain / "NBActiveXOpen").string() +
                                   " %u\nMimeType=x-scheme-handler/lodra-game;\n";
    std::ofstream(desktop, std::ios::binary | std::ios::trunc) << plainEntry;
    ASSERT_EQ(DllRegisterServer(), NBX_S_OK);
    EXPECT_EQ(ReadAll(desktop), plainEntry);
    // Its client gone: ours takes the scheme.
    fs::remove(client);
    std::ofstream(desktop, std::ios::binary | std::ios::trunc) << theirs;
    ASSERT_EQ(DllRegisterServer(), NBX_S_OK);
    EXPECT_NE(ReadAll(desktop), theirs);
    ASSERT_EQ(DllUnregisterServer(), NBX_S_OK);
}

} // namespace
