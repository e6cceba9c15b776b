// The web browser control on Qt WebEngine (offscreen), against the maker's
// simulator: window.external in the main frame only, its calls in order
// (an early call from the head before the load-time one), the origin and
// page address they carry, no secret or channel in the page's world and no
// call of another origin a page script forges, even one that replaced the
// builtins before its first call, document-complete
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

// The page's window.external hands its calls to the bridge by this DOM event
// (a page can read the name from the object's source, so it is no secret).
constexpr const char* kCallEvent = "lodra-external-call";
// An origin the pages of these tests are not of.
constexpr const char* kOtherOrigin = "http://127.0.0.2:9";

TEST_F(WebBrowserTest, ThePageHasNoChannelAndWhatItSendsByHandIsACallOfItsOwnOrigin) {
    browser->Navigate(sim->Url("/__sim/webcall?cmd=104&ready=0"));
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "call"); }));
    // No transport to send on or listen to in the page's world.
    EXPECT_EQ(Evaluate("typeof window.qt"), "\"undefined\"");
    const std::string forged =
        std::string("JSON.stringify({method: 'DoWebCall', cmd: 102, param: '{}', param2: '', ") +
        "origin: '" + kOtherOrigin + "', token: 'guessed', seq: 99})";
    Evaluate(std::string("window.heard = [];") + "document.addEventListener('" + kCallEvent +
             "', function (e) { window.heard.push(String(e.detail)); });" +
             // Another origin and secret of its own making, and a detail that is no text.
             "document.dispatchEvent(new CustomEvent('" + kCallEvent + "', {detail: " + forged + "}));" +
             "document.dispatchEvent(new CustomEvent('" + kCallEvent +
             "', {detail: {method: 'DoWebCall', cmd: 103, param: '{}'}}));" +
             "window.external.ReadyNotify(true); 0");
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready"); }));
    std::vector<int32_t> commands;
    for (const TEvent& e : events) {
        if (e.Kind != "call" && e.Kind != "ready") continue;
        EXPECT_EQ(e.Call.Origin, Origin()) << e.Call.CmdID;
        if (e.Kind == "call") commands.push_back(e.Call.CmdID);
    }
    // The hand-made text counts as the page's own 102; the object went nowhere.
    EXPECT_EQ(commands, (std::vector<int32_t>{104, 102}));
    // What the page hears of its own call is the call alone, no secret of the control.
    EXPECT_EQ(Evaluate("window.heard[window.heard.length - 1]"),
              R"("{\"method\":\"ReadyNotify\",\"ready\":true}")");
}

// A page that replaces the builtins a bridge script might use before its
// first call (the simulator's hostile page) sees everything that goes
// through them: it must find no secret there, and nothing it sends may reach
// the host as a call of another origin.
TEST_F(WebBrowserTest, APageThatReplacesBuiltinsFindsNoSecretAndForgesNoCallOfAnotherOrigin) {
    const std::string url = sim->Url("/__sim/webcall?cmd=104&early=1&hostile=1");
    browser->Navigate(url);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return Has(events, "ready") && Has(events, "complete"); }));
    // Its traps were in place before its first call: they saw the text of it.
    EXPECT_EQ(Evaluate("__hostile.seen.indexOf('{\"stage\":\"head\",\"version\":1201}') >= 0"), "true");
    EXPECT_EQ(Evaluate("__hostile.token()"), "\"\"");

    const std::string attack =
        std::string("(function () {") +
        "var call = {method: 'DoWebCall', cmd: 666, param: '{}', param2: '', origin: '" + kOtherOrigin +
        "', token: __hostile.token() || 'guessed', seq: 99};" +
        "var t = window.qt && window.qt.webChannelTransport;" +
        "if (t) t.send(JSON.stringify({type: 9, object: 'lodraExternal', property: 0, value: "
        "JSON.stringify(call)}));" +
        "document.dispatchEvent(new CustomEvent('" + kCallEvent + "', {detail: JSON.stringify(call)}));" +
        // The end of the attack: what was sent before it has arrived with it.
        "window.external.ReadyNotify(false);" + "return !!t; })()";
    EXPECT_EQ(Evaluate(attack), "false");
    ASSERT_TRUE(VclTest::QtLoopUntil([&] {
        return std::count_if(events.begin(), events.end(),
                             [](const TEvent& e) { return e.Kind == "ready"; }) == 2;
    }));

    std::vector<std::string> calls;
    for (const TEvent& e : events) {
        if (e.Kind != "call" && e.Kind != "ready") continue;
        EXPECT_EQ(e.Call.Origin, Origin()) << e.Call.CmdID << " " << e.Call.Param;
        EXPECT_EQ(e.Call.PageUrl, url);
        calls.push_back(e.Kind == "ready" ? (e.Call.IsReady ? "ready" : "not ready")
                                          : std::to_string(e.Call.CmdID) + " " + e.Call.Param);
    }
    // The page's own calls, and its event as a call of its own origin.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"104 {\"stage\":\"head\",\"version\":1201}",
                                        "104 {\"title\": \"页面标题\"}", "ready", "666 {}", "not ready"}));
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
