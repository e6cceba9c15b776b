// The page bridge's command dispatch with a fake application object: what
// each command does, what bad parameters and unknown commands do (nothing),
// and who may call at all: the trust table of page addresses and origins,
// hostile ones included. The sign-in token never reaches the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Vcl/Dialogs.h"
#include "support/TempDir.h"
#include "uAppSettings.h"
#include "uQXLog.h"
#include "uWebCall.h"

namespace {

class TFakeWebCallHost : public IWebCallHost {
public:
    std::vector<std::string> Calls;
    bool FavoriteResult = true;
    bool Throw = false;

    void OnWebLogin(int32_t UserID, const std::string& UserName, const std::string& Token) override {
        Record("login " + std::to_string(UserID) + " " + UserName + " " + Token);
    }
    void OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID) override {
        Record("tab " + Name + " " + Url + " " + std::to_string(GameID));
    }
    void HandlePageGameCall(const std::string& Json) override { Record("play " + Json); }
    bool AddFavoriteFromPage(const std::string& Json) override {
        Record("favorite " + Json);
        return FavoriteResult;
    }
    void StopDownloadTask(const std::string& Hash, int64_t GameID) override {
        Record("stop " + Hash + " " + std::to_string(GameID));
    }
    void DeleteDownloadTask(const std::string& Hash, int64_t GameID) override {
        Record("delete " + Hash + " " + std::to_string(GameID));
    }
    void ShowFixedPage(int64_t PageID) override { Record("fixed " + std::to_string(PageID)); }

private:
    void Record(const std::string& Call) {
        if (Throw) throw std::runtime_error("the host failed");
        Calls.push_back(Call);
    }
};

class TFakeFrame : public IWebCallFrame {
public:
    std::vector<std::string> Calls;
    void WebCallTitle(const std::string& Title) override { Calls.push_back("title " + Title); }
    void WebCallLoginRequest() override { Calls.push_back("login dialog"); }
};

constexpr const char* kTrusted = "http://127.0.0.1:40123";

TWebCallSource TrustedSource() {
    return {std::string(kTrusted) + "/minihome/?version=1201", kTrusted, true};
}

class WebCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::SetMessageBoxHandler([this](const Platform::TMessageBoxRequest& R) {
            boxes.push_back(R);
            return Platform::IDOK;
        });
    }
    void TearDown() override { Platform::SetMessageBoxHandler({}); }

    std::string Call(int32_t Cmd, const std::string& Param, const TWebCallSource& Source = TrustedSource()) {
        TWebCallDispatcher dispatcher(host, trusted, &frame);
        std::string retVal = "left over";
        dispatcher.DoWebCall(Source, Cmd, Param, "second", retVal);
        return retVal;
    }

    TFakeWebCallHost host;
    TFakeFrame frame;
    TTrustedHosts trusted{"127.0.0.1:40123, Maker.Example"};
    std::vector<Platform::TMessageBoxRequest> boxes;
};

TEST_F(WebCallTest, EachCommandReachesItsService) {
    struct TCase {
        int32_t Cmd;
        std::string Param;
        std::string HostCall;  // "" none
        std::string FrameCall; // "" none
    };
    const std::string game = R"({"info1":{"id":7,"name":"g","type":5},"info2":{"url":"http://x/"}})";
    const std::vector<TCase> cases = {
        {101, R"({"token":"t0k","uname":"张三","uid":42})", "login 42 张三 t0k", ""},
        {101, R"({"token":"t0k","uname":"n","uid":"42"})", "login 42 n t0k", ""},
        {102, R"({"id":9007199254740993,"url":"http://a/b","name":"页"})",
         "tab 页 http://a/b 9007199254740993", ""},
        {102, R"({"url":"http://a/","name":"n"})", "tab n http://a/ 0", ""},
        {103, game, "play " + game, ""},
        {104, R"({"title":"游戏中心"})", "", "title 游戏中心"},
        {105, "", "", "login dialog"},
        {106, R"({"id":5,"hash":"0123456789abcdef0123456789ABCDEF"})",
         "stop 0123456789abcdef0123456789ABCDEF 5", ""},
        {107, R"({"id":"5","hash":"h"})", "delete h 5", ""},
        {108, game, "favorite " + game, ""},
        {109, R"({"pageid":-2})", "fixed -2", ""},
        {109, R"({"pageid":-1})", "fixed -1", ""},
    };
    for (const TCase& c : cases) {
        host.Calls.clear();
        frame.Calls.clear();
        EXPECT_EQ(Call(c.Cmd, c.Param), "") << c.Cmd;
        EXPECT_EQ(host.Calls,
                  c.HostCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.HostCall})
            << c.Cmd << " " << c.Param;
        EXPECT_EQ(frame.Calls,
                  c.FrameCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.FrameCall})
            << c.Cmd;
    }
}

TEST_F(WebCallTest, AFavouriteFromAPageIsConfirmedOrRefusedInABox) {
    const std::string game = R"({"info1":{"id":7},"info2":{}})";
    Call(108, game);
    host.FavoriteResult = false;
    Call(108, game);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].Text, "游戏收藏成功！");
    EXPECT_EQ(boxes[0].Caption, "提示");
    EXPECT_EQ(boxes[0].Flags & Platform::MB_ICONMASK, Platform::MB_ICONINFORMATION);
    EXPECT_EQ(boxes[1].Caption, "提示");
    EXPECT_FALSE(boxes[1].Text.empty());
    EXPECT_EQ(boxes[1].Flags & Platform::MB_ICONMASK, Platform::MB_ICONERROR);
}

TEST_F(WebCallTest, BadParametersAndUnknownCommandsDoNothing) {
    const std::vector<std::pair<int32_t, std::string>> cases = {
        {101, "{\"token\": \"t\", "},
        {101, ""},
        {101, "[1,2]"},
        {101, R"({"uid":4294967296,"uname":"n"})"},
        {102, "not json"},
        {103, "{"},
        {104, "\"title\""},
        {106, "{]"},
        {107, ""},
        {108, "}"},
        {109, "null"},
        {999, R"({"id":1})"},
        {0, "{}"},
        {100, "{}"},
        {110, "{}"},
        {-101, "{}"},
    };
    for (const auto& [cmd, param] : cases)
        EXPECT_EQ(Call(cmd, param), "") << cmd << " " << param;
    EXPECT_TRUE(host.Calls.empty());
    EXPECT_TRUE(frame.Calls.empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(WebCallTest, AFailingHostIsLoggedAndGoesNoFurther) {
    host.Throw = true;
    EXPECT_NO_THROW(Call(102, R"({"id":1,"url":"u","name":"n"})"));
}

TEST(TrustedHosts, OnlyAnExactHttpHostAndPortIsTrusted) {
    const TTrustedHosts trusted(
        "127.0.0.1:40123, Maker.Example, https://secure.example:8443/, [::1]:9000, bad/entry");
    struct TCase {
        const char* Url;
        bool Trusted;
    };
    const TCase cases[] = {
        {"http://127.0.0.1:40123/minihome/?version=1201", true},
        {"http://127.0.0.1:40123", true},
        {"HTTP://127.0.0.1:40123/x#y", true},
        {"http://127.0.0.1:40124/", false},
        {"http://127.0.0.2:40123/", false},
        {"http://127.0.0.1/", false},
        {"http://maker.example/", true},
        {"http://MAKER.example:80/a", true},
        {"https://maker.example/", true},
        {"https://maker.example:443?q", true},
        {"http://maker.example:8080/", false},
        {"https://secure.example:8443/pay", true},
        {"http://secure.example:8443/", true},
        {"https://secure.example/", false},
        {"http://[::1]:9000/", true},
        {"http://[::1]:9001/", false},
        // Hostile and foreign addresses.
        {"http://maker.example@evil.example/", false},
        {"http://127.0.0.1:40123@evil.example/", false},
        {"http://evil.example@maker.example/", false},
        {"http://maker.example.evil/", false},
        {"http://evilmaker.example/", false},
        {"http://evil.example/?next=http://maker.example/", false},
        {"http://evil.example/maker.example", false},
        {"http://maker.example\\@evil.example/", false},
        {"http://evil.test\\@maker.example/", false},
        {"http://maker.example%2eevil/", false},
        {"http://maker.example:0/", false},
        {"http://maker.example:99999/", false},
        {"http://maker.example:/", false},
        {"http://:40123/", false},
        {"file:///tmp/maker.example.html", false},
        {"file://maker.example/x", false},
        {"data:text/html,<p>http://maker.example/</p>", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
        {"ftp://maker.example/", false},
        {"ws://maker.example/", false},
        {"null", false},
        {"", false},
        {"//maker.example/", false},
        {"bad/entry", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(trusted.IsTrusted(c.Url), c.Trusted) << c.Url;
    EXPECT_FALSE(TTrustedHosts("").IsTrusted("http://127.0.0.1:40123/"));
}

TEST_F(WebCallTest, OnlyTheMainFrameOfATrustedPageFromATrustedDocumentIsServed) {
    struct TCase {
        const char* Page;
        const char* Origin;
        bool MainFrame;
        bool Served;
    };
    const TCase cases[] = {
        {"http://127.0.0.1:40123/minihome/", "http://127.0.0.1:40123", true, true},
        {"http://maker.example/a", "http://127.0.0.1:40123", true, true},
        {"http://127.0.0.1:40123/minihome/", "http://127.0.0.1:40123", false, false},
        // The page went elsewhere before the call arrived.
        {"http://127.0.0.2:40123/", "http://127.0.0.1:40123", true, false},
        // A document elsewhere called; the page is trusted by now.
        {"http://127.0.0.1:40123/minihome/", "http://127.0.0.2:40123", true, false},
        {"http://127.0.0.1:40123/minihome/", "null", true, false},
        {"http://127.0.0.1:40123/minihome/", "file://", true, false},
        {"http://127.0.0.1:40123/minihome/", "", true, false},
        {"file:///tmp/page.html", "http://127.0.0.1:40123", true, false},
        {"data:text/html,x", "null", true, false},
        {"about:blank", "http://127.0.0.1:40123", true, false},
        {"http://127.0.0.1:40123@evil.example/", "http://evil.example", true, false},
        {"http://maker.example.evil/", "http://maker.example.evil", true, false},
    };
    for (const TCase& c : cases) {
        host.Calls.clear();
        Call(102, R"({"id":1,"url":"u","name":"n"})", {c.Page, c.Origin, c.MainFrame});
        EXPECT_EQ(host.Calls.size(), c.Served ? 1u : 0u) << c.Page << " from " << c.Origin;
        TWebCallDispatcher dispatcher(host, trusted, &frame);
        EXPECT_EQ(dispatcher.Accepts({c.Page, c.Origin, c.MainFrame}), c.Served) << c.Page;
    }
    // Nothing else reaches the frame either.
    frame.Calls.clear();
    Call(104, R"({"title":"x"})", {"http://127.0.0.2:40123/", "http://127.0.0.2:40123", true});
    Call(105, "", {"http://127.0.0.2:40123/", "http://127.0.0.2:40123", true});
    EXPECT_TRUE(frame.Calls.empty());
}

TEST_F(WebCallTest, TheSignInTokenNeverReachesTheLog) {
    const std::string token = "SECRET-TOKEN-7f3a";
    const std::string param = R"({"token":")" + token + R"(","uname":"n","uid":1})";
    Call(101, param);                                                      // served
    Call(101, param, {"http://127.0.0.2:1/", "http://127.0.0.2:1", true}); // refused
    Call(101, param, {"http://127.0.0.2:1/?t=" + token, token, true});     // refused, odd source
    Call(101, "{\"token\":\"" + token + "\",");                            // bad JSON
    host.Throw = true;
    Call(101, param); // host fails
    for (const TLogInfo& entry : QXLog().Entries())
        EXPECT_EQ(entry.Text.find(token), std::string::npos) << entry.Text;
}

TEST(WebSetup, TheEndpointSettingsGiveTheHostsAndTheTrustTable) {
    const char* names[] = {"LODRA_API_HOST", "LODRA_WEB_HOST", "LODRA_PAY_HOST", "LODRA_TRUSTED_HOSTS"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : names) {
        if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
        unsetenv(name);
    }
    testsupport::TempDir dir;
    const std::string file = dir / "Settings.ini";
    {
        std::ofstream out(file);
        out << "[Endpoints]\nApiHost=http://127.0.0.1:5000/\nWebHost=http://127.0.0.1:5001\n"
               "PayHost=http://pay.example/\nTrustedHosts=127.0.0.1:5000\n";
    }
    chmod(file.c_str(), 0600);
    setenv("LODRA_PAY_HOST", "http://127.0.0.1:5002/", 1);
    const TAppSettings settings = LoadAppSettings(file);
    unsetenv("LODRA_PAY_HOST");
    for (const auto& [name, value] : saved)
        setenv(name.c_str(), value.c_str(), 1);
    EXPECT_EQ(settings.PayHost, "http://127.0.0.1:5002");

    SetWebSetup(settings);
    EXPECT_EQ(WebSetup().ApiHost, "http://127.0.0.1:5000");
    EXPECT_EQ(WebSetup().WebHost, "http://127.0.0.1:5001");
    EXPECT_TRUE(WebSetup().TrustedHosts.IsTrusted("http://127.0.0.1:5000/api/login/clogin.aspx"));
    // The configured web host is trusted without an entry of its own.
    EXPECT_TRUE(WebSetup().TrustedHosts.IsTrusted("http://127.0.0.1:5001/minihome/"));
    EXPECT_FALSE(WebSetup().TrustedHosts.IsTrusted("http://127.0.0.1:5002/"));
    SetWebSetup(TWebSetup{});
    EXPECT_FALSE(WebSetup().TrustedHosts.IsTrusted("http://127.0.0.1:5000/"));

    // No trusted hosts set at all: the API host's and the web host's pages
    // are trusted, each with its scheme and port only, and nothing else is.
    // The player's table is the same.
    TAppSettings bare;
    bare.ApiHost = "http://api.example:8080";
    bare.WebHost = "https://WWW.example";
    SetWebSetup(bare);
    const TTrustedHosts player = TrustedPageHosts("", bare.ApiHost, bare.WebHost);
    struct TCase {
        const char* url;
        bool trusted;
    };
    const TCase cases[] = {
        {"http://api.example:8080/api/login/clogin.aspx", true},
        {"https://www.example/minihome/", true},
        {"http://www.example/minihome/", false},
        {"https://api.example/", false},
        {"http://api.example:8081/", false},
        {"http://other.example/", false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(WebSetup().TrustedHosts.IsTrusted(c.url), c.trusted) << c.url;
        EXPECT_EQ(player.IsTrusted(c.url), c.trusted) << c.url;
    }
    EXPECT_TRUE(TrustedPageHosts("other.example", "", "").IsTrusted("http://other.example/"));
    EXPECT_TRUE(TrustedPageHosts("", "", "").Empty());
    SetWebSetup(TWebSetup{});

    // Without an application object, pages reach the defaults, which do nothing.
    SetWebCallHost(nullptr);
    EXPECT_FALSE(WebCallHost().AddFavoriteFromPage("{}"));
}

} // namespace
