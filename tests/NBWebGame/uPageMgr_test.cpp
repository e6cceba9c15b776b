// The page manager and its pages, with a fake host and hidden windows of
// this process standing in for the page windows: who may report a page's
// window (600), a page closed before it reported told to close when it does,
// the payloads of the frame's codes, nothing sent to a closed page, 601
// freeing a page, 602 and 603 only from a recorded page window and 603 only
// for its own page, and the play time of every page reported exactly once.
#include "NBWebGame/uPageMgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "NBWebGame/uPlayerValues.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "support/Waiting.h"
#include "uGlobalFunc.h"

using namespace NBWebGame;
using Platform::HWND;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("pagemgr");

class TFakeHost : public IPageHost {
public:
    pid_t StartPageProcess(const std::string& ArgumentText) override {
        Texts.push_back(ArgumentText);
        return NextPid;
    }
    void ReportGameStart(int64_t GameID) override { Starts.push_back(GameID); }
    void ReportPlayTime(uint32_t Seconds, int64_t GameID) override { PlayTimes.push_back({Seconds, GameID}); }
    pid_t NextPid = getpid();
    std::vector<std::string> Texts;
    std::vector<int64_t> Starts;
    std::vector<std::pair<uint32_t, int64_t>> PlayTimes;
};

// A page window: what the manager sent it.
struct TFakePage {
    struct TReceived {
        uintptr_t Code;
        std::string Data;
        HWND Sender;
    };
    TFakePage() {
        Handle = Platform::AllocateHWnd([this](Platform::UINT Msg, Platform::WPARAM W, Platform::LPARAM L) {
            if (Msg == Platform::WM_COPYDATA) {
                const auto* cds = reinterpret_cast<const Platform::COPYDATASTRUCT*>(L);
                Received.push_back({cds->dwData,
                                    std::string(static_cast<const char*>(cds->lpData), cds->cbData),
                                    static_cast<HWND>(W)});
                return CopyDataAnswer;
            }
            return Platform::LRESULT{0};
        });
    }
    ~TFakePage() { Platform::DeallocateHWnd(Handle); }
    std::vector<uintptr_t> Codes() const {
        std::vector<uintptr_t> codes;
        for (const auto& r : Received)
            codes.push_back(r.Code);
        return codes;
    }
    // What a page sends its manager.
    void Send(const TRoPageManager& Manager, uintptr_t Code, const std::string& Data) const {
        SendCopyData(Manager.Handle(), Handle, Code, static_cast<uint32_t>(Data.size()), Data.data());
    }
    HWND Handle = 0;
    std::vector<TReceived> Received;
};

std::string Id(int32_t PageID) {
    return std::string(reinterpret_cast<const char*>(&PageID), sizeof PageID);
}

TPageGame Game(int64_t GameID) {
    return TPageGame{
        GameID, "Game" + std::to_string(GameID), "http://g/" + std::to_string(GameID), "", "", "", ""};
}

} // namespace

TEST(PageManager, OnlyThePagesOwnProcessReportsItsWindowAndClosedPagesHearNothing) {
    TFakeHost host;
    Platform::TScopedFakeClock clock(1000);
    TFakePage one, two, stranger;
    std::vector<int32_t> closed;
    {
        TRoPageManager pages(host);
        pages.OnPageClosed = [&](TRoPageManager* Sender, int32_t PageID) {
            EXPECT_EQ(Sender, &pages);
            EXPECT_NE(pages.FindPage(PageID), nullptr) << "still listed while its owner hears of it";
            closed.push_back(PageID);
        };
        TRoWebPanel* first = pages.NewPage(Game(11), 0x2000, 5);
        host.NextPid = getppid(); // the second page's process is another one
        TRoWebPanel* second = pages.NewPage(Game(12), 0x2001, 5);
        EXPECT_EQ(first->PageID(), 1);
        EXPECT_EQ(second->PageID(), 2);
        EXPECT_EQ(pages.LastPageID(), 2);
        EXPECT_EQ(host.Starts, (std::vector<int64_t>{11, 12}));
        ASSERT_EQ(host.Texts.size(), 2u);
        EXPECT_NE(host.Texts[0].find("callback:" + std::to_string(pages.Handle()) + "|"), std::string::npos);

        // Reports of windows: from the started process only, once, for a listed page.
        two.Send(pages, cdPageWindow, Id(2));
        EXPECT_EQ(second->PageWindow(), 0u) << "this process was not started for page 2";
        one.Send(pages, cdPageWindow, Id(3));
        one.Send(pages, cdPageWindow, Id(1));
        EXPECT_EQ(first->PageWindow(), one.Handle);
        stranger.Send(pages, cdPageWindow, Id(1));
        EXPECT_EQ(first->PageWindow(), one.Handle);
        one.Send(pages, cdPageWindow, std::string("\x01\x00", 2)); // too short

        // The frame's codes and their payloads.
        first->SendResize(640, -3);
        first->SendFocus();
        first->SendSoundState(false);
        first->SendSoundState(true);
        first->SendRefresh();
        pages.ResizeAllPages(10, 20);
        ASSERT_EQ(one.Codes(), (std::vector<uintptr_t>{cdPageResize, cdPageFocus, cdPageSoundOff,
                                                       cdPageSoundOn, cdPageRefresh, cdPageResize}));
        const int32_t size[2] = {640, -3};
        EXPECT_EQ(one.Received[0].Data, std::string(reinterpret_cast<const char*>(size), 8));
        EXPECT_EQ(one.Received[0].Sender, pages.Handle());
        EXPECT_TRUE(two.Received.empty());

        // Closed: 500, the play time, and nothing more to that page.
        clock.clock.Advance(61900);
        pages.ClosePageByID(1);
        EXPECT_EQ(one.Codes().back(), cdPageClose);
        EXPECT_TRUE(first->Closed());
        first->SendRefresh();
        pages.ClosePageByID(1);
        EXPECT_EQ(one.Codes().back(), cdPageClose);
        EXPECT_EQ(one.Received.size(), 7u);
        EXPECT_EQ(host.PlayTimes, (std::vector<std::pair<uint32_t, int64_t>>{{61, 11}}));

        // The page's process ended: 601 frees it; one for no listed page does nothing.
        one.Send(pages, cdPageClosed, Id(1));
        one.Send(pages, cdPageClosed, Id(9));
        EXPECT_EQ(closed, (std::vector<int32_t>{1}));
        EXPECT_EQ(pages.FindPage(1), nullptr);
        EXPECT_EQ(pages.Count(), 1);
        EXPECT_EQ(host.PlayTimes.size(), 1u);
        // Freed with the manager, page 2 reports its time as it goes.
    }
    EXPECT_EQ(host.PlayTimes, (std::vector<std::pair<uint32_t, int64_t>>{{61, 11}, {61, 12}}));
}

TEST(PageManager, APageClosedBeforeItReportedIsToldToCloseWhenItDoes) {
    TFakeHost host;
    TFakePage page;
    TRoPageManager pages(host);
    TRoWebPanel* record = pages.NewPage(Game(21), 0x3000, 0);
    pages.ClosePageByID(record->PageID());
    EXPECT_TRUE(record->Closed());
    EXPECT_EQ(host.PlayTimes.size(), 1u);
    page.Send(pages, cdPageWindow, Id(record->PageID()));
    EXPECT_EQ(page.Codes(), (std::vector<uintptr_t>{cdPageClose}));
    EXPECT_EQ(page.Received[0].Sender, pages.Handle());
    EXPECT_TRUE(record->Closed());
    EXPECT_EQ(host.PlayTimes.size(), 1u);
}

TEST(PageManager, LoginsAndEscapesCountOnlyFromARecordedPageWindowForItsOwnPage) {
    TFakeHost host;
    TFakePage one, two, stranger;
    TRoPageManager pages(host);
    TRoWebPanel* first = pages.NewPage(Game(31), 0x4000, 0);
    TRoWebPanel* second = pages.NewPage(Game(32), 0x4001, 0);
    one.Send(pages, cdPageWindow, Id(1));
    two.Send(pages, cdPageWindow, Id(2));
    std::vector<std::string> logins;
    int escapes = 0;
    pages.OnPageLogin = [&](TRoPageManager*, int32_t PageID, int32_t UserID, const std::string& Name) {
        logins.push_back(std::to_string(PageID) + ":" + std::to_string(UserID) + ":" + Name);
    };
    pages.OnPageEscape = [&](TRoPageManager*) { ++escapes; };
    const auto login = [](int WebID) {
        return CopyDataTextBytes(
            "{\"token\":\"t\",\"uname\":\"用户\",\"uid\":4242,\"webid\":" + std::to_string(WebID) + "}");
    };

    stranger.Send(pages, cdPageLogin, login(1));
    two.Send(pages, cdPageLogin, login(1));
    one.Send(pages, cdPageLogin, login(0));
    one.Send(pages, cdPageLogin, CopyDataTextBytes("not json"));
    EXPECT_TRUE(logins.empty());
    EXPECT_EQ(first->UserID(), 0);
    one.Send(pages, cdPageLogin, login(1));
    EXPECT_EQ(logins, (std::vector<std::string>{"1:4242:用户"}));
    EXPECT_EQ(first->UserID(), 4242);
    EXPECT_EQ(second->UserID(), 0);

    stranger.Send(pages, cdPageEscape, "");
    EXPECT_EQ(escapes, 0);
    two.Send(pages, cdPageEscape, "");
    EXPECT_EQ(escapes, 1);
    // Closed pages keep no window to speak from.
    pages.ClosePageByID(2);
    two.Send(pages, cdPageEscape, "");
    EXPECT_EQ(escapes, 1);
}
