#include "NBWebGame/uPageMgr.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "NBWebGame/uPlayerValues.h"
#include "NBWebGame/uWebStatistics.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Tick.h"
#include "Platform/Win/Messages.h"
#include "uCmdLineParser.h"
#include "uGlobalFunc.h"
#include "uQXExceptionLog.h"
#include "uQXLog.h"

namespace NBWebGame {

namespace {

int32_t ReadInt32(const void* Data, uint32_t Size) {
    int32_t value = 0;
    if (Data && Size >= sizeof value) std::memcpy(&value, Data, sizeof value);
    return value;
}

int64_t JsonInteger(const nlohmann::json& Object, const char* Key) {
    const auto it = Object.find(Key);
    if (it == Object.end()) return 0;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number()) return static_cast<int64_t>(it->get<double>());
    return 0;
}

} // namespace

IPageHost::~IPageHost() = default;

// --- TRoWebPanel ------------------------------------------------------------------------

TRoWebPanel::TRoWebPanel(TRoPageManager& Manager, int32_t PageID, TPageGame Game, Platform::HWND HostWindow,
                         int32_t UserID)
    : FManager(Manager), FPageID(PageID), FGame(std::move(Game)), FHostWindow(HostWindow), FUserID(UserID) {}

TRoWebPanel::~TRoWebPanel() {
    try {
        ClosePage();
    } catch (const std::exception& e) {
        WriteLog(Platform::Format("Page %d: closing failed: %s", FPageID, e.what()));
    }
}

bool TRoWebPanel::Send(uintptr_t Code, uint32_t Size, const void* Data) {
    if (Closed() || FPageWindow == 0) return false;
    return SendCopyData(FPageWindow, FManager.Handle(), Code, Size, Data, PageSendTimeoutMs) != 0;
}

void TRoWebPanel::SendSoundState(bool On) {
    Send(On ? cdPageSoundOn : cdPageSoundOff);
}

void TRoWebPanel::SendResize(int Width, int Height) {
    const int32_t size[2] = {static_cast<int32_t>(Width), static_cast<int32_t>(Height)};
    Send(cdPageResize, PageResizeSize, size);
}

void TRoWebPanel::SendFocus() {
    Send(cdPageFocus);
}

void TRoWebPanel::SendRefresh() {
    Send(cdPageRefresh);
}

void TRoWebPanel::SendFullScreen(bool On, Platform::HWND Sender) {
    if (Closed() || FPageWindow == 0) return;
    SendCopyData(FPageWindow, Sender, On ? cdPageFullScreenOn : cdPageFullScreenOff, 0, nullptr,
                 PageSendTimeoutMs);
}

void TRoWebPanel::ClosePage() {
    if (Closed()) return;
    Send(cdPageClose);
    FPageWindow = ClosedPageWindow;
    FManager.Host().ReportPlayTime(PlaySeconds(FStartTick, Platform::GetTickCount()), FGame.GameID);
}

void TRoWebPanel::StartPageProcess() {
    TCmdLineParser args;
    args.SetBool("child", true);
    args.SetInt64("parent", FHostWindow);
    args.SetInt64("id", FPageID);
    args.SetInt64("gid", FGame.GameID);
    // The text travels in the environment, where a double quote does no harm.
    bool valid = args.SetString("name", FGame.Name, false) && args.SetString("url", FGame.Url, false);
    args.SetInt64("callback", FManager.Handle());
    args.SetBool("allmute", FManager.AllMute);
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"home", &FGame.Home},
                                     {"pay", &FGame.Pay},
                                     {"support", &FGame.Support},
                                     {"bbs", &FGame.Bbs}})
        valid = args.SetString(key, *value, false) && valid;
    if (valid) {
        std::string text;
        args.BuildText(text);
        FProcessID = FManager.Host().StartPageProcess(text);
        if (FProcessID == 0)
            WriteLog(Platform::Format("Page %d of game %lld: the page process did not start", FPageID,
                                      static_cast<long long>(FGame.GameID)));
    } else {
        WriteLog(Platform::Format("Page %d of game %lld: a text of the game holds \"|\", CR or LF; no page "
                                  "process is started",
                                  FPageID, static_cast<long long>(FGame.GameID)));
    }
    // A start that failed still counts as a started game.
    FStartTick = Platform::GetTickCount();
    FManager.Host().ReportGameStart(FGame.GameID);
}

// --- TRoPageManager -------------------------------------------------------------------------

TRoPageManager::TRoPageManager(IPageHost& Host) : FHost(Host) {
    FHandle =
        Platform::AllocateHWnd([this](Platform::UINT Msg, Platform::WPARAM WParam, Platform::LPARAM LParam) {
            return WndProc(Msg, WParam, LParam);
        });
    Platform::AllowWindowMessage(FHandle, Platform::WM_COPYDATA);
}

TRoPageManager::~TRoPageManager() {
    // Each page is closed as it goes; the list is emptied first, so that a
    // message arriving meanwhile finds no page.
    std::vector<std::unique_ptr<TRoWebPanel>> pages;
    pages.swap(FPages);
    pages.clear();
    Platform::DeallocateHWnd(FHandle);
}

TRoWebPanel* TRoPageManager::NewPage(const TPageGame& Game, Platform::HWND HostWindow, int32_t UserID) {
    const int32_t id = ++FLastPageID;
    FPages.push_back(std::make_unique<TRoWebPanel>(*this, id, Game, HostWindow, UserID));
    TRoWebPanel* page = FPages.back().get();
    page->StartPageProcess();
    return page;
}

TRoWebPanel* TRoPageManager::FindPage(int32_t PageID) const {
    for (const auto& page : FPages)
        if (page->PageID() == PageID) return page.get();
    return nullptr;
}

TRoWebPanel* TRoPageManager::FindPageByWindow(Platform::HWND Window) const {
    if (Window == 0 || Window == ClosedPageWindow) return nullptr;
    for (const auto& page : FPages)
        if (page->PageWindow() == Window) return page.get();
    return nullptr;
}

void TRoPageManager::ResizeAllPages(int Width, int Height) {
    for (const auto& page : FPages)
        page->SendResize(Width, Height);
}

void TRoPageManager::ClosePageByID(int32_t PageID) {
    if (TRoWebPanel* page = FindPage(PageID)) page->ClosePage();
}

void TRoPageManager::RemovePage(int32_t PageID) {
    auto it =
        std::find_if(FPages.begin(), FPages.end(), [&](const auto& p) { return p->PageID() == PageID; });
    if (it == FPages.end()) return;
    // Out of the list before it is freed, which closes it.
    std::unique_ptr<TRoWebPanel> page = std::move(*it);
    FPages.erase(it);
}

Platform::LRESULT TRoPageManager::WndProc(Platform::UINT Msg, Platform::WPARAM WParam,
                                          Platform::LPARAM LParam) {
    if (Msg == Platform::WM_COPYDATA) {
        const auto* cds = reinterpret_cast<const Platform::COPYDATASTRUCT*>(LParam);
        if (cds) {
            try {
                CopyData(static_cast<Platform::HWND>(WParam), cds->dwData, cds->lpData, cds->cbData);
            } catch (const std::exception& e) {
                ReportException(e);
            }
        }
    }
    return Platform::DefWindowProc(FHandle, Msg, WParam, LParam);
}

void TRoPageManager::CopyData(Platform::HWND Sender, uintptr_t Code, const void* Data, uint32_t Size) {
    const pid_t senderPid = Platform::GetMessageSenderProcessId();
    switch (Code) {
    case cdPageWindow: {
        if (Size < PageIdSize) return;
        TRoWebPanel* page = FindPage(ReadInt32(Data, Size));
        // Only the process started for that page speaks for it.
        if (!page || page->ProcessID() == 0 || senderPid != page->ProcessID() || Sender == 0) return;
        if (page->PageWindow() == 0) {
            page->FPageWindow = Sender;
            if (OnPageChanged) OnPageChanged(this, page->PageID());
        } else if (page->Closed()) {
            // Closed before it could be addressed: now it can be told.
            SendCopyData(Sender, FHandle, cdPageClose, 0, nullptr, PageSendTimeoutMs);
        }
        return;
    }
    case cdPageClosed: {
        if (Size < PageIdSize) return;
        const int32_t id = ReadInt32(Data, Size);
        if (!FindPage(id)) return;
        if (OnPageClosed) OnPageClosed(this, id);
        RemovePage(id);
        return;
    }
    case cdPageEscape:
        if (!FindPageByWindow(Sender)) return;
        if (OnPageEscape) OnPageEscape(this);
        return;
    case cdPageLogin: {
        TRoWebPanel* page = FindPageByWindow(Sender);
        if (!page) return;
        const nlohmann::json login = nlohmann::json::parse(CopyDataText(Data, Size), nullptr, false);
        if (!login.is_object()) return;
        // The page speaks for itself only.
        const int64_t webid = JsonInteger(login, "webid");
        if (webid <= 0 || webid != page->PageID()) return;
        page->FUserID = static_cast<int32_t>(JsonInteger(login, "uid"));
        if (OnPageChanged) OnPageChanged(this, page->PageID());
        const auto name = login.find("uname");
        if (OnPageLogin)
            OnPageLogin(this, page->PageID(), page->FUserID,
                        name != login.end() && name->is_string() ? name->get<std::string>() : std::string());
        return;
    }
    default:
        return;
    }
}

} // namespace NBWebGame
