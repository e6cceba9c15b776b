// The web browser control on Qt WebEngine (offscreen), against the maker's
// simulator: window.external in the main frame only, its calls in order
// (an early call from the head before the load-time one), the origin and
// page address they carry, no call a page script forges, document-complete
// and navigate-error (HTTP statuses too), calls of page functions behind
// their typeof guard, the host's style sheet, and the one persistent profile
// whose cookie one page sets and another page sees.
#include <gtest/gtest.h>

#include <QWebEngineProfile>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Web/WebBrowser.h"
#include "Platform/Web/WebEngine.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"

// Before the test environment makes the QApplication.
static const std::string gPrepared = Platform::PrepareWebEngine();

// Under the sanitizers: the web engine's own code frees some of its objects
// with a sized delete of another type, and fontconfig keeps its caches.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n";
}

#include "support/VclTestApp.h"

using namespace Platform;

namespace {

struct TEvent {
    std::string Kind; // "call", "ready", "complete", "error"
    TWebExternalCall Call;
    std::string Url;
    int Status = 0;
};

class WebBrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SetPathRootsForTesting(Dirs().Path() + "/program", Dirs().Path() + "/user");
        sim = new lodratest::TMakerSim(
            lodratest::TMakerSimOptions{"", false, {"--untrusted-http", "127.0.0.2:0"}});
        form = new TForm(nullptr);
        form->SetBounds(0, 0, 640, 480);
        form->Show();
    }
    static void TearDownTestSuite() {
        delete form;
        form = nullptr;
        delete sim;
        sim = nullptr;
    }
    // The profile of the process keeps its folder to the end of the process.
    static testsupport::TempDir& Dirs() {
        static testsupport::TempDir dirs;
        return dirs;
    }

    void SetUp() override {
        ASSERT_EQ(gPrepared, "");
        ASSERT_TRUE(sim->Running());
        sim->Clear();
        sim->Control("/__sim/weblog?clear=1");
        browser = MakeBrowser(events);
    }
    void TearDown() override {
        delete browser;
        browser = nullptr;
    }

    static TWebBrowser* MakeBrowser(std::vector<TEvent>& Events) {
        auto* b = new TWebBrowser(form);
        b->SetParent(form);
        b->SetBounds(0, 0, 400, 300);
        b->OnExternalCall = [&Events](TObject*, const TWebExternalCall& Call) {
            Events.push_back(
                {Call.Method == TWebExternalCall::wcReadyNotify ? "ready" : "call", Call, {}, 0});
        };
        b->OnDocumentComplete = [&Events](TObject*, const std::string& Url) {
            Events.push_back({"complete", {}, Url, 0});
        };
        b->OnNavigateError = [&Events](TObject*, const std::string& Url, int Status) {
            Events.push_back({"error", {}, Url, Status});
        };
        return b;
    }

    static bool Has(const std::vector<TEvent>& Events, const std::string& Kind) {
        for (const TEvent& e : Events)
            if (e.Kind == Kind) return true;
        return false;
    }

    std::string Evaluate(const std::string& Script, bool InPage = true) {
        std::string result;
        bool done = false;
        auto take = [&](const std::string& Json) {
            result = Json;
            done = true;
        };
        if (InPage)
            browser->EvaluateInPage(Script, take);
        else
            browser->EvaluateIsolated(Script, take);
        EXPECT_TRUE(VclTest::QtLoopUntil([&] { return done; })) << Script;
        return result;
    }

    // The records of the simulator's pages of one kind.
    std::vector<std::string> Records(const std::string& Kind) {
        const std::string json = sim->Control("/__sim/weblog");
        std::vector<std::string> out;
        const std::string key = "\"kind\": \"" + Kind + "\"";
        for (size_t p = json.find(key); p != std::string::npos; p = json.find(key, p + 1)) {
            const size_t end = json.find('}', json.find("\"fields\"", p));
            out.push_back(json.substr(p, end - p + 1));
        }
        return out;
    }

    std::string Origin() const { return sim->BaseUrl(); }

    static inline lodratest::TMakerSim* sim = nullptr;
    static inline TForm* form = nullptr;
    TWebBrowser* browser = nullptr;
    std::vector<TEvent> events;
};

TEST_F(WebBrowserTest, TheHeadScriptsEarlyCallArrivesBeforeTheLoadTimeOneAndNamesItsDocument) {
    const std::string url = sim->Url("/__sim/webcall?cmd=104&early=1");
    browser->Navigate(url);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready") && Has(events, "complete"); }));

    std::vector<TEvent> calls;
    for (const TEvent& e : events)
        if (e.Kind == "call" || e.Kind == "ready") calls.push_back(e);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].Call.CmdID, 104);
    EXPECT_EQ(calls[0].Call.Param, R"({"stage":"head","version":1201})");
    EXPECT_EQ(calls[1].Call.CmdID, 104);
    EXPECT_EQ(calls[1].Call.Param, R"({"title": "页面标题"})");
    EXPECT_EQ(calls[1].Call.Param2, "");
    EXPECT_TRUE(calls[2].Call.IsReady);
    for (const TEvent& e : calls) {
        EXPECT_EQ(e.Call.Origin, Origin());
        EXPECT_EQ(e.Call.PageUrl, url);
        EXPECT_TRUE(e.Call.MainFrame);
    }
    EXPECT_FALSE(Has(events, "error"));
    EXPECT_EQ(browser->LocationURL(), url);
    EXPECT_EQ(Evaluate("window.external.GetVersion()"), "1201");
    EXPECT_EQ(Evaluate("window.external.DoWebCall(999, 'x', 'y')"), "\"\"");
    // The page can neither replace the object nor reach the shim's channel client.
    EXPECT_EQ(Evaluate("window.external = {}; typeof window.external.DoWebCall + '/' + typeof QWebChannel"),
              "\"function/undefined\"");
}

TEST_F(WebBrowserTest, AFrameInsideThePageHasNoExternalObject) {
    browser->Navigate(sim->Url("/__sim/webcall?cmd=104&iframe=1"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready"); }));
    EXPECT_EQ(Evaluate("typeof frames[0].external.DoWebCall + '/' + typeof frames[0].qt"),
              "\"undefined/undefined\"");
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !Records("frame").empty(); }));
    EXPECT_NE(Records("frame")[0].find("\"external\": \"undefined\""), std::string::npos)
        << Records("frame")[0];
    // Only the page's own call came (the frame's 109 went nowhere).
    for (const TEvent& e : events)
        if (e.Kind == "call") {
            EXPECT_EQ(e.Call.CmdID, 104);
        }
}

TEST_F(WebBrowserTest, APageScriptCannotForgeACallOrListenToTheChannel) {
    browser->Navigate(sim->Url("/__sim/webcall?cmd=104&ready=0"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "call"); }));
    const std::string forged =
        "JSON.stringify({method: 'DoWebCall', cmd: 102, param: '{}', param2: '', origin: '" + Origin() +
        "', token: 'guessed', seq: 99})";
    Evaluate(
        "try { qt.webChannelTransport.onmessage = function (m) { window.heard = m; }; } catch (e) {}"
        "qt.webChannelTransport.send(JSON.stringify({type: 9, object: 'lodraExternal', property: 0, value: " +
        forged + "})); 0");
    Evaluate("window.external.ReadyNotify(true); 0");
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready"); }));
    for (const TEvent& e : events)
        if (e.Kind == "call") {
            EXPECT_EQ(e.Call.CmdID, 104) << e.Call.Param;
        }
    EXPECT_EQ(Evaluate("typeof window.heard"), "\"undefined\"");
}

TEST_F(WebBrowserTest, FailedNavigationsTellTheirErrorAndStillComplete) {
    sim->Set("/minihome/", "error", "code=404");
    const std::string url = sim->Url("/minihome/?version=1201");
    browser->Navigate(url);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "complete"); }));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].Kind, "error");
    EXPECT_EQ(events[0].Url, url);
    EXPECT_EQ(events[0].Status, 404);
    EXPECT_EQ(events[1].Kind, "complete");

    events.clear();
    sim->Clear();
    browser->Navigate(url);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "complete"); }));
    EXPECT_FALSE(Has(events, "error"));

    // A port of loopback no page is served on: a network error, negative.
    events.clear();
    browser->Navigate("http://127.0.0.1:9/");
    // The served page's own late events may still come first: the error is
    // the one of the new address.
    const auto refused = [&]() -> const TEvent* {
        for (const TEvent& e : events)
            if (e.Kind == "error" && e.Url == "http://127.0.0.1:9/") return &e;
        return nullptr;
    };
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return refused() && Has(events, "complete"); }));
    EXPECT_LT(refused()->Status, 0);
}

TEST_F(WebBrowserTest, PageFunctionsAreCalledOnlyWhenThePageHasThem) {
    browser->Navigate(sim->Url("/minihome/?version=1201"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready"); }));
    // Each call's answer by its place (refused names and values answer at once).
    std::vector<int> answers(4, -1);
    auto answer = [&](size_t Index) {
        return [&answers, Index](bool Called) { answers[Index] = Called ? 1 : 0; };
    };
    browser->CallFunction("DownloadInfo", {"1", "2.5", "37.5"}, answer(0));
    browser->CallFunction("NoSuchFunction", {"1"}, answer(1));
    browser->CallFunction("alert(1);DownloadInfo", {}, answer(2));
    browser->CallFunction("DownloadInfo", {"1); alert(1"}, answer(3));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return std::count(answers.begin(), answers.end(), -1) == 0; }));
    EXPECT_EQ(answers, (std::vector<int>{1, 0, 0, 0}));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !Records("downloadinfo").empty(); }));
    const std::string record = Records("downloadinfo")[0];
    EXPECT_NE(record.find("\"state\": \"1\", \"speed\": \"2.5\", \"percent\": \"37.5\""), std::string::npos)
        << record;
    EXPECT_EQ(Records("downloadinfo").size(), 1u);
}

TEST_F(WebBrowserTest, TheHostsStyleSheetAndSelectionApplyToPagesLoadedAfterwards) {
    browser->SetHostCss("body { background-color: rgb(1, 2, 3); }");
    browser->SetAllowTextSelection(false);
    browser->SetShowScrollBars(false);
    browser->Navigate(sim->Url("/__sim/webcall?cmd=104"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready") && Has(events, "complete"); }));
    EXPECT_EQ(Evaluate("getComputedStyle(document.body).backgroundColor", false), "\"rgb(1, 2, 3)\"");
    EXPECT_EQ(Evaluate("getComputedStyle(document.body).webkitUserSelect", false), "\"none\"");
}

TEST_F(WebBrowserTest, OneProfileKeepsTheSignInCookieForEveryPageOfTheProcess) {
    ASSERT_TRUE(WebProfileExists());
    EXPECT_EQ(WebProfile()->persistentStoragePath().toStdString(), WebProfileFolder());
    EXPECT_EQ(WebProfileFolder().rfind(Dirs().Path() + "/user/", 0), 0u) << WebProfileFolder();

    browser->Navigate(sim->Url("/api/login/clogin.aspx?username=cookie-user&password=pw"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready"); }));
    std::string token;
    for (const TEvent& e : events)
        if (e.Kind == "call" && e.Call.CmdID == 101) token = e.Call.Param;
    ASSERT_NE(token.find("cookie-user"), std::string::npos) << token;

    std::vector<TEvent> other;
    TWebBrowser* second = MakeBrowser(other);
    second->Navigate(sim->Url("/api/login/logincheck.aspx"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(other, "ready"); }));
    delete second;
    std::string checked;
    for (const TEvent& e : other)
        if (e.Kind == "call" && e.Call.CmdID == 101) checked = e.Call.Param;
    EXPECT_EQ(checked, token);
}

} // namespace
