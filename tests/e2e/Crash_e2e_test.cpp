// The crash road: a client that dies of a hardware fault (SIGSEGV sent to the
// real client) leaves its fault record; the next start shows the report in
// a message box on the screen with the text on the clipboard, and the record
// goes only once the user has seen the box.
#include "e2e/E2eSession.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

e2e::TSession& gSession = e2e::Session();

using e2e::TImage;
using e2e::TRect;
namespace fs = std::filesystem;

constexpr const char* kMainTitle = "Lodra游戏盒";
constexpr const char* kBoxTitle = "异常";
constexpr const char* kBoxLead = "发生异常，以下信息已复制到剪贴板:";

// The clipboard's text on the test's X server, read as another program
// there reads it; empty when it holds none.
std::string ClipboardText() {
    FILE* pipe = popen("timeout 10 xclip -o -selection clipboard 2>/dev/null", "r");
    if (!pipe) return {};
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    return text;
}

// The clipboard's text once Cond holds for it; the last one read past the deadline.
std::string WaitForClipboard(const std::function<bool(const std::string&)>& Cond) {
    std::string text;
    e2e::WaitFor([&] { return Cond(text = ClipboardText()); });
    return text;
}

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

TEST(CrashRoad, AClientThatDiedOfSigsegvShowsItsReportAtTheNextStart) {
    e2e::TScreen screen;
    ASSERT_TRUE(screen.Ok());
    ASSERT_TRUE(gSession.FaultRecords().empty());

    // A user's client runs, then dies of a fault.
    e2e::TClient first = gSession.StartClient();
    ASSERT_GT(first.Pid(), 0);
    ASSERT_TRUE(screen.WaitForWindow(first.Pid(), kMainTitle)) << "the client's main window never showed";
    ASSERT_EQ(kill(first.Pid(), SIGSEGV), 0);
    ASSERT_EQ(first.WaitEnd(), 128 + SIGSEGV) << "the client did not die of the fault";
    const std::vector<fs::path> records = gSession.FaultRecords();
    ASSERT_EQ(records.size(), 1u) << "the fault left no record";
    EXPECT_EQ(records[0].filename(), "Lodra-" + std::to_string(first.Pid()) + ".fault");

    // The next start shows the report.
    e2e::TClient next = gSession.StartClient();
    ASSERT_GT(next.Pid(), 0);
    const std::optional<e2e::TWindow> box = screen.WaitForWindow(next.Pid(), kBoxTitle);
    ASSERT_TRUE(box) << "no message box \"" << kBoxTitle << "\" of the client";

    // The report's text is on the clipboard, for the user to paste.
    const std::string report = WaitForClipboard([](const std::string& T) { return Has(T, "CallStack:"); });
    EXPECT_EQ(report.rfind("Exception Class: SIGSEGV\r\n", 0), 0u) << report;
    EXPECT_TRUE(Has(report, "\r\nProcess: " + std::to_string(first.Pid()) + ",")) << report;
    EXPECT_TRUE(Has(report, "\r\nCallStack:\r\n")) << report;

    // The box is on the screen and shows something (not a blank or black
    // frame), once it has drawn itself after its window was mapped.
    TImage shot;
    e2e::WaitFor([&] {
        shot = screen.Shot(box->Place);
        return shot.PlainShare() < 0.9 && shot.DistinctColours(64) > 8;
    });
    EXPECT_LT(shot.PlainShare(), 0.9) << e2e::SaveShot(shot, "box");
    EXPECT_GT(shot.DistinctColours(64), 8u) << e2e::SaveShot(shot, "box");

    // Its text, as the box itself copies it (Ctrl+C in a message box).
    EXPECT_TRUE(gSession.FaultRecords().size() == 1u) << "the record went before the user saw its report";
    screen.Click(box->Place.X + 12, box->Place.Y + 12);
    screen.Press({e2e::TScreen::kControl, 'c'});
    const std::string boxText = WaitForClipboard([](const std::string& T) { return Has(T, kBoxLead); });
    EXPECT_TRUE(Has(boxText, kBoxTitle)) << boxText;
    EXPECT_TRUE(Has(boxText, kBoxLead)) << boxText;
    EXPECT_TRUE(Has(boxText, "Exception Class: SIGSEGV")) << boxText;
    EXPECT_TRUE(Has(boxText, "CallStack:")) << boxText;

    // The user closes the box: the record has served, the client goes on.
    screen.Press({e2e::TScreen::kReturn});
    EXPECT_TRUE(e2e::WaitFor([&] { return !screen.Now(box->Id) || !screen.Now(box->Id)->Viewable; }))
        << "the box stayed";
    EXPECT_TRUE(e2e::WaitFor([&] { return gSession.FaultRecords().empty(); })) << "the record stayed";
    EXPECT_TRUE(next.Alive());
    EXPECT_TRUE(screen.WaitForWindow(next.Pid(), kMainTitle));
    const std::string end = gSession.StopCleanly(next);
    EXPECT_EQ(end, "");
    // What a fault at the end left, for the reader of the failure.
    if (!end.empty())
        for (const fs::path& record : gSession.FaultRecords()) {
            std::ifstream in(record);
            std::cout << record.filename() << ":\n" << in.rdbuf() << "\n";
        }
}

} // namespace
