// The application object's services for the maker's pages and the browser
// bridge (play a game handed over as JSON, favourites, links, fixed pages),
// the web sign-in and its hidden check, the favourites on the user's account,
// the local games found among the user's desktop entries, and the one-click
// login of a multi-open group's accounts into the web-game player.
//
// Outside input is held to what it may ask for: a page never sets a package
// hash (the catalogue's description does), a web game starts only on http(s)
// addresses, links reach the shell only as web addresses, and values put into
// query texts are encoded. Tokens, passwords and group-login addresses are
// never written to the log.
#include "uGlobalManager_PageCalls.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <QApplication>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "Platform/Base/Classes.h"
#include "Platform/Base/DateTime.h"
#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Web/WebBrowser.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "QXMD5.h"
#include "UserWebGameGroupManager.h"
#include "uAppSettings.h"
#include "uCopyDataMessages.h"
#include "uFrmFavorManager.h"
#include "uGameList.h"
#include "uGameManager.h"
#include "uGameRoadHost.h"
#include "uGlobalFunc.h"
#include "uGlobalManager.h"
#include "uGlobalManager_Packages.h"
#include "uImageManager.h"
#include "uInternetDownloader.h"
#include "uInternetDownloader_QX.h"
#include "uJsonMembers.h"
#include "uLinkKind.h"
#include "uQXExceptionLog.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"
#include "uQXThreadUtils.h"
#include "uWebCall.h"
#include "ufmGameList.h"
#include "ufmPrompt.h"
#include "ufmWeb.h"
#include "ufrmInputPassword.h"
#include "ufrmLogin.h"
#include "ufrmMain.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* DesktopEntryGroup = "[Desktop Entry]";
constexpr const char* DesktopEntryExtension = ".desktop";
constexpr const char* ShortcutExtension = ".lnk";
constexpr const char* WindowsProgramExtension = ".exe";
// Wine's own starter names no program of its own.
constexpr const char* WineStarterName = "start.exe";
constexpr const char* WinePrefixVariable = "WINEPREFIX";
constexpr const char* DefaultWinePrefix = ".wine";
constexpr const char* WineDrivesFolder = "/dosdevices/";
// How often a waiting group login looks at the tick clock and its stop flag.
constexpr uint32_t GroupLoginPollMs = 10;

bool EndsWithNoCase(std::string_view Text, std::string_view Suffix) {
    return Text.size() >= Suffix.size() &&
           Platform::SameText(Text.substr(Text.size() - Suffix.size()), Suffix);
}

// The five addresses of a web game as a page hands them over.
struct TWebGameAddresses {
    std::string Url, Home, Pay, Support, BBS;

    // The game page is an http(s) address, and so is each other one given.
    bool Usable() const {
        if (!IsWebAddress(Url)) return false;
        for (const std::string* a : {&Home, &Pay, &Support, &BBS})
            if (!a->empty() && !IsWebAddress(*a)) return false;
        return true;
    }
};

TWebGameAddresses AddressesOf(const nlohmann::json& Info2) {
    TWebGameAddresses a;
    a.Url = JsonMemberText(Info2, "url");
    a.Home = JsonMemberText(Info2, "homeurl");
    a.Pay = JsonMemberText(Info2, "payurl");
    a.Support = JsonMemberText(Info2, "supporturl");
    a.BBS = JsonMemberText(Info2, "bbsurl");
    return a;
}

// A page game call: both objects, or false.
bool ParsePageGameCall(const std::string& Json, nlohmann::json& Info1, nlohmann::json& Info2) {
    const nlohmann::json call = nlohmann::json::parse(Json, nullptr, false);
    if (!call.is_object()) return false;
    auto i1 = call.find("info1");
    auto i2 = call.find("info2");
    if (i1 == call.end() || i2 == call.end() || !i1->is_object() || !i2->is_object()) return false;
    Info1 = *i1;
    Info2 = *i2;
    return true;
}

bool HasGuiApplication() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// GET of Url into memory through the HTTP downloader.
void FetchInto(TInternetDownloader* Downloader, void* Owner, const std::string& Url, int64_t Tag,
               std::function<void(const std::string& Body)> OnDone, std::function<void()> OnFail) {
    auto stream = std::make_shared<Platform::TMemoryStream>();
    Downloader->DownloadToStream(
        Url, stream, Tag, 0, Owner,
        [OnDone, stream](TInternetDownloader*, const TDownNotification&) {
            if (OnDone)
                OnDone(std::string(reinterpret_cast<const char*>(stream->Memory()),
                                   static_cast<size_t>(stream->Size())));
        },
        [OnFail](TInternetDownloader*, const TDownNotification&) {
            if (OnFail) OnFail();
        },
        {});
}

std::string StreamText(const std::shared_ptr<Platform::TMemoryStream>& Stream) {
    if (!Stream || Stream->Size() <= 0) return {};
    return std::string(reinterpret_cast<const char*>(Stream->Memory()), static_cast<size_t>(Stream->Size()));
}

// The group login running on this thread (GroupLoginThread sets it), so
// that its waits end when the thread is asked to stop.
thread_local Platform::TThread* tGroupLoginThread = nullptr;

// An argument of a command-line text, quoted when it holds blanks.
std::string QuotedArgument(const std::string& Arg) {
    return Arg.empty() || Arg.find_first_of(" \t") != std::string::npos ? "\"" + Arg + "\"" : Arg;
}

bool IsWineProgram(const std::string& Name) {
    for (const char* wine : {"wine", "wine64", "wine-stable", "wine-development", "wine64-stable"})
        if (Name == wine) return true;
    return false;
}

// A Windows path ("C:\Games\x.exe") inside the Wine prefix's drives; an
// absolute path stays as it is.
std::string WineProgramPath(const std::string& Path, const std::string& Prefix) {
    if (Path.size() >= 3 && std::isalpha(static_cast<unsigned char>(Path[0])) && Path[1] == ':' &&
        (Path[2] == '\\' || Path[2] == '/')) {
        std::string rest = Path.substr(2);
        for (char& c : rest)
            if (c == '\\') c = '/';
        return Prefix + WineDrivesFolder + Platform::LowerCase(Path.substr(0, 1)) + ":" + rest;
    }
    return Path;
}

} // namespace

// --- Rules ----------------------------------------------------------------------------------

std::string EncodeQueryValue(std::string_view Text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(Text.size());
    for (const char ch : Text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '&' || c == '=' || c == '%' || c == '#' || c == '+' || c == ' ') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string GroupLoginPlainText(const std::string& UserName, const std::string& Password, int64_t GameID) {
    return Platform::Format(GroupLoginPlainFormat, EncodeQueryValue(UserName).c_str(),
                            EncodeQueryValue(Password).c_str(), static_cast<long long>(GameID));
}

std::string GroupLoginAddress(const std::string& ApiHost, const std::string& UserName,
                              const std::string& Password, int64_t GameID) {
    const std::string data = EncryptUtf8Fixed(GroupLoginPlainText(UserName, Password, GameID));
    TMD5Digest digest{};
    MD5String(data, digest);
    const std::string md5 = Platform::LowerCase(MD5DigestToStr(digest));
    return JoinApiUrl(ApiHost,
                   Platform::Format(GroupLoginFormat, data.c_str(), md5.c_str(), PageCallsClientVersion));
}

bool ParseLodraLink(const std::string& Link, TLodraLink& Parsed, bool& Valid) {
    Valid = false;
    if (ClassifyLink(Link) != TLinkKind::lkLodra) return false;
    std::vector<std::string> pieces;
    SplitString(Link.substr(LodraLinkScheme.size()), "|", pieces);
    if (pieces.size() < 3) return true;
    Parsed = TLodraLink();
    int64_t id = 0;
    if (Platform::TryStrToInt64(Platform::Trim(pieces[0]), id)) Parsed.GameID = id;
    Parsed.Name = pieces[1];
    Parsed.Url = pieces[2];
    Valid = true;
    return true;
}

bool IsWebAddress(const std::string& Url) {
    return ClassifyLink(Url) == TLinkKind::lkWeb;
}

bool ResolveShortcutProgram(const std::string& Target, const std::string& Arguments, std::string& Program,
                            std::string& ProgramArguments) {
    Program.clear();
    ProgramArguments.clear();
    if (Target.empty()) return false;
    std::vector<std::string> words{Target};
    for (std::string& arg : WideSplitCommandLine(Arguments))
        words.push_back(std::move(arg));
    size_t i = 0;
    std::string prefix;
    // "env VAR=value ... wine x.exe": the variables go, the command follows.
    if (WideExtractFileName(words[0]) == "env") {
        for (i = 1; i < words.size() && words[i].find('=') != std::string::npos; ++i)
            if (words[i].compare(0, std::strlen(WinePrefixVariable) + 1,
                                 std::string(WinePrefixVariable) + "=") == 0)
                prefix = words[i].substr(std::strlen(WinePrefixVariable) + 1);
        if (i >= words.size()) return false;
    }
    if (!IsWineProgram(WideExtractFileName(words[i]))) {
        if (i == 0) {
            Program = Target;
            ProgramArguments = Arguments;
            return true;
        }
        Program = words[i];
        for (size_t k = i + 1; k < words.size(); ++k)
            ProgramArguments += (ProgramArguments.empty() ? "" : " ") + QuotedArgument(words[k]);
        return true;
    }
    if (prefix.empty())
        if (const char* env = std::getenv(WinePrefixVariable)) prefix = env;
    if (prefix.empty())
        if (const char* home = std::getenv("HOME")) prefix = AddBackslash(home) + DefaultWinePrefix;
    if (prefix.empty()) return false;
    for (size_t k = i + 1; k < words.size(); ++k) {
        if (!EndsWithNoCase(words[k], WindowsProgramExtension)) continue;
        std::string name = words[k];
        const size_t cut = name.find_last_of("\\/");
        if (Platform::SameText(cut == std::string::npos ? name : name.substr(cut + 1), WineStarterName))
            continue;
        Program = WineProgramPath(words[k], RemoveBackslash(prefix));
        for (size_t a = k + 1; a < words.size(); ++a)
            ProgramArguments += (ProgramArguments.empty() ? "" : " ") + QuotedArgument(words[a]);
        return true;
    }
    return false;
}

std::string DesktopEntryIcon(const std::string& EntryFile) {
    std::string text;
    if (!Platform::ReadWholeFile(EntryFile, text)) return {};
    bool inEntry = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inEntry = line == DesktopEntryGroup;
            continue;
        }
        const size_t eq = line.find('=');
        if (!inEntry || eq == std::string::npos || Platform::TrimRight(line.substr(0, eq)) != "Icon")
            continue;
        const std::string value = Platform::TrimLeft(line.substr(eq + 1));
        std::string icon;
        for (size_t k = 0; k < value.size(); ++k) {
            if (value[k] == '\\' && k + 1 < value.size()) {
                const char next = value[++k];
                icon += next == 's'   ? ' '
                        : next == 'n' ? '\n'
                        : next == 't' ? '\t'
                        : next == 'r' ? '\r'
                                      : next;
            } else {
                icon += value[k];
            }
        }
        return icon;
    }
    return {};
}

// --- The windows' defaults ------------------------------------------------------------------

namespace {

Platform::HWND MainFormWindow() {
    if (!GlobalManagerAssigned()) return 0;
    TfrmMain* main = GlobalManager()->GetMainForm();
    return main && main->HandleAllocated() ? main->Handle() : 0;
}

} // namespace

Platform::TModalResult IPageCallHost::Prompt(const std::string& Caption, uint8_t Buttons,
                                             const std::string& Line1, const std::string& Line2) {
    if (HasGuiApplication()) {
        Platform::TComponent* owner = GlobalManagerAssigned() && GlobalManager()->GetMainForm()
                                          ? static_cast<Platform::TComponent*>(GlobalManager()->GetMainForm())
                                          : &Platform::Application();
        std::unique_ptr<TfmPrompt> prompt =
            std::make_unique<TfmPrompt>(owner, Caption, Buttons, Line1, Line2, false);
        return prompt->ShowModal();
    }
    // Without windows: the layer's message box with the same choice.
    const std::string text = Line2.empty() ? Line1 : Line1 + "\n" + Line2;
    switch (Buttons) {
    case PromptOk:
        Platform::MessageBox(MainFormWindow(), text, Caption, Platform::MB_OK | Platform::MB_ICONINFORMATION);
        return Platform::mrOk;
    case PromptOkRetry:
        return Platform::MessageBox(MainFormWindow(), text, Caption,
                                    Platform::MB_RETRYCANCEL | Platform::MB_ICONINFORMATION) ==
                       Platform::IDRETRY
                   ? Platform::mrRetry
                   : Platform::mrOk;
    default:
        return Platform::MessageBox(MainFormWindow(), text, Caption,
                                    Platform::MB_OKCANCEL | Platform::MB_ICONINFORMATION) == Platform::IDOK
                   ? Platform::mrOk
                   : Platform::mrCancel;
    }
}

int IPageCallHost::MessageBox(const std::string& Text, const std::string& Caption, uint32_t Flags,
                              Platform::TCustomForm* Over) {
    return Platform::MessageBox(Over && Over->HandleAllocated() ? Over->Handle() : MainFormWindow(), Text, Caption,
                                Flags);
}

void IPageCallHost::EnableFavoritesServerButtons(bool Enabled) {
    ::EnableServerButtons(Enabled);
}

void IPageCallHost::ShowLoginDialog(Platform::TCustomForm* Over) {
    if (!HasGuiApplication()) return;
    if (!Over && GlobalManagerAssigned()) Over = GlobalManager()->GetMainForm();
    ::ShowLoginDialog(Over);
}

int IPageCallHost::AskGroupPassword(const std::string& GroupName, const std::string& Password,
                                    const std::string& Caption) {
    if (!HasGuiApplication()) return GroupPasswordCancelled;
    return ::AskGroupPassword(GroupName, Password, Caption);
}

// --- The page bridge's host -----------------------------------------------------------------

namespace {

class TPageCallWebHost : public IWebCallHost {
public:
    explicit TPageCallWebHost(TGlobalManager& Manager) : FManager(Manager) {}
    void OnWebLogin(int32_t UserID, const std::string& UserName, const std::string& Token) override {
        FManager.OnWebLogin(UserID, UserName, Token);
    }
    void OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID) override {
        FManager.OpenPageTab(Name, Url, GameID);
    }
    void HandlePageGameCall(const std::string& Json) override { FManager.HandlePageGameCall(Json); }
    bool AddFavoriteFromPage(const std::string& Json) override { return FManager.AddFavoriteFromPage(Json); }
    void StopDownloadTask(const std::string& Hash, int64_t GameID) override {
        FManager.StopDownloadTask(Hash, GameID);
    }
    void DeleteDownloadTask(const std::string& Hash, int64_t GameID) override {
        FManager.DeleteDownloadTask(Hash, GameID);
    }
    void ShowFixedPage(int64_t PageID) override { FManager.ShowFixedPage(PageID); }

private:
    TGlobalManager& FManager;
};

} // namespace

IPageCallHost& TGlobalManager::PageCallHost() {
    static IPageCallHost defaults;
    return FPageCallHost ? *FPageCallHost : defaults;
}

void TGlobalManager::ConnectPageCalls() {
    FWebCallHost = std::make_shared<TPageCallWebHost>(*this);
    SetWebSetup(*FSettings);
    SetWebCallHost(FWebCallHost.get());
    TGameRoadParts& road = GameRoadParts();
    road.AddToFavorites = [this](int64_t GameID) { AddToFavorites(GameID); };
    road.OnWebLogin = [this](int32_t UserID, const std::string& UserName, const std::string& Token) {
        OnWebLogin(UserID, UserName, Token);
    };
    road.HandlePageGameCall = [this](const std::string& Text) { HandlePageGameCall(Text); };
}

void TGlobalManager::DisconnectPageCalls() noexcept {
    try {
        if (FWebCallHost && &WebCallHost() == FWebCallHost.get()) SetWebCallHost(nullptr);
        if (FGameRoadParts) {
            FGameRoadParts->AddToFavorites = nullptr;
            FGameRoadParts->OnWebLogin = nullptr;
            FGameRoadParts->HandlePageGameCall = nullptr;
        }
        // No handler of these pages may reach this object any more.
        if (FLoginCheckForm) {
            Platform::TForm* form = FLoginCheckForm;
            FLoginCheckForm = nullptr;
            FLoginCheckPage = nullptr;
            FLoginCheckTimer = nullptr;
            delete form;
        }
        if (FLogoutActive) *FLogoutActive = false;
        if (FLogoutForm) {
            Platform::TForm* form = FLogoutForm;
            FLogoutForm = nullptr;
            delete form;
        }
    } catch (const std::exception& e) {
        WriteLog(std::string("TGlobalManager: the page calls could not be disconnected: ") + e.what());
    }
}

double TGlobalManager::PageCallsNow() const {
    return FPageCallsNow ? FPageCallsNow() : Platform::Now();
}

// --- Page calls -------------------------------------------------------------------------------

void TGlobalManager::HandlePageGameCall(const std::string& Json) {
    nlohmann::json info1, info2;
    if (!ParsePageGameCall(Json, info1, info2)) return;
    const int64_t id = JsonMemberInteger(info1, "id");
    if (id <= 0) return;
    const int64_t type = JsonMemberInteger(info1, "type");
    const std::string name = JsonMemberText(info1, "name");
    const uint8_t downType = ClampedDownType(JsonMemberInteger(info1, "downtype"));
    switch (type) {
    case gtFlashGame:
    case gtClientGame:
    case gtClientGame2: {
        const auto gameType = static_cast<uint8_t>(type);
        // The package's digest names its files: it comes from the catalogue,
        // never from the page.
        if (const TGameItemPtr game = GetGameManager()->FindGame(id)) {
            StartClientGame(gameType, downType, game->GameHash, name, id);
            return;
        }
        RequestGameInfo(
            id, this,
            [this, gameType, downType, name, id](const std::string& Reply) {
                if (!ParseGameInfo(Reply, id)) return;
                if (const TGameItemPtr game = GetGameManager()->FindGame(id))
                    StartClientGame(gameType, downType, game->GameHash, name, id);
            },
            [id] {
                WriteLog(Platform::Format("HandlePageGameCall: no description of game %lld",
                                          static_cast<long long>(id)));
            });
        return;
    }
    case gtWebGame: {
        const TWebGameAddresses a = AddressesOf(info2);
        if (!a.Usable()) {
            WriteLog(
                Platform::Format("HandlePageGameCall: web game %lld has an address that is no web address",
                                 static_cast<long long>(id)));
            return;
        }
        StartWebGame(name, a.Url, a.BBS, a.Support, a.Pay, a.Home, id);
        return;
    }
    default:
        return;
    }
}

bool TGlobalManager::AddFavoriteFromPage(const std::string& Json) {
    nlohmann::json info1, info2;
    if (!ParsePageGameCall(Json, info1, info2)) return false;
    const int64_t id = JsonMemberInteger(info1, "id");
    if (id <= 0) return false;
    const std::string name = JsonMemberText(info1, "name");
    const uint8_t downType = ClampedDownType(JsonMemberInteger(info1, "downtype"));
    TGameManager* games = GetGameManager();
    if (games->FindGame(id)) {
        games->UpdateGame(id, [&](TGameItem& G) {
            if (G.DownType == downType && Platform::SameText(G.GameName, name)) return false;
            G.DownType = downType;
            G.GameName = name;
            return true;
        });
    } else {
        // The hash is left to the catalogue's description, which a download fetches first.
        games->AddGame(name, std::string(), downType, CheckedGameType(JsonMemberInteger(info1, "type")), id);
    }
    const TGameItemPtr game = games->FindGame(id);
    if (!game) return false;
    if (game->GameType == gtWebGame) {
        const TWebGameAddresses a = AddressesOf(info2);
        if (a.Usable())
            games->UpdateGame(id, [&](TGameItem& G) {
                G.GameUrl = a.Url;
                G.HomePage = a.Home;
                G.PayPage = a.Pay;
                G.SupportUrl = a.Support;
                G.BBSUrl = a.BBS;
                return true;
            });
        else
            WriteLog(Platform::Format("AddFavoriteFromPage: the addresses of web game %lld are not taken",
                                      static_cast<long long>(id)));
    }
    AddToFavorites(id);
    return true;
}

void TGlobalManager::AddToFavorites(int64_t GameID) {
    TGameListManager* lists = GetGameListManager();
    if (!lists || !lists->AddToFavorites(GameID)) return;
    SendPlayerFavoriteAdded(*this, GameID);
}

void TGlobalManager::OpenLink(const std::string& Link) {
    TLodraLink link;
    bool valid = false;
    if (ParseLodraLink(Link, link, valid)) {
        if (valid)
            OpenPageTab(link.Name, link.Url, link.GameID);
        else
            WriteLog("OpenLink: a lodra link with fewer than three parts is ignored");
        return;
    }
    if (IsWebAddress(Link)) {
        if (!Platform::ShellOpen(Link)) WriteLog("OpenLink: the shell could not open " + Link);
        return;
    }
    WriteLog("OpenLink: a link that is neither a lodra link nor a web address is ignored");
}

void TGlobalManager::ShowFixedPage(int64_t PageID) {
    if (!FMainForm) return;
    if (PageID == -1)
        FMainForm->ShowMyGames();
    else if (PageID == -2)
        FMainForm->ShowGameCenter();
}

// --- Web sign-in ------------------------------------------------------------------------------

void TGlobalManager::FreeLoginCheck() noexcept {
    Platform::TForm* form = FLoginCheckForm;
    if (!form) return;
    try {
        // Whatever the page or the timer still deliver before the form goes
        // must not reach this object.
        if (FLoginCheckTimer) FLoginCheckTimer->SetEnabled(false);
        if (FLoginCheckPage) FLoginCheckPage->OnPageLoaded = nullptr;
        FLoginCheckForm = nullptr;
        FLoginCheckPage = nullptr;
        FLoginCheckTimer = nullptr;
        form->Hide();
        form->Release();
    } catch (const std::exception& e) {
        WriteLog(std::string("TGlobalManager: the login check could not be closed: ") + e.what());
    }
}

void TGlobalManager::ShortenLoginCheck() {
    if (FLoginCheckForm && FLoginCheckTimer) FLoginCheckTimer->SetInterval(LoginCheckLingerMs);
}

void TGlobalManager::StartWebLoginCheck() {
    FreeLoginCheck();
    if (FSettings->ApiHost.empty()) {
        WriteLog("StartWebLoginCheck: no application API host is set");
        return;
    }
    if (!HasGuiApplication()) {
        WriteLog("StartWebLoginCheck: no pages can be shown in this process");
        return;
    }
    // Its own timer goes with the form, so that every check has its full time.
    auto* form = new Platform::TForm(&Platform::Application());
    form->SetBorderStyle(Platform::bsNone);
    auto* page = new TfmWeb(form);
    page->SetParent(form);
    page->SetAlign(Platform::alClient);
    auto* timer = new Platform::TTimer(form);
    timer->SetEnabled(false);
    timer->SetInterval(LoginCheckTimeoutMs);
    timer->SetOnTimer([this](Platform::TObject*) { FreeLoginCheck(); });
    page->OnPageLoaded = [this](Platform::TObject*, const std::string&, bool) { ShortenLoginCheck(); };
    FLoginCheckForm = form;
    FLoginCheckPage = page;
    FLoginCheckTimer = timer;
    form->SetBounds(-1, -1, 0, 0);
    form->Show();
    timer->SetEnabled(true);
    page->Navigate(JoinApiUrl(FSettings->ApiHost, LoginCheckPath));
}

void TGlobalManager::OnWebLogin(int32_t UserID, const std::string& UserName, const std::string& Token) {
    if (LoginDialog()) EndLoginDialog(Platform::mrOk);
    FWebUser.WebLoggedIn = true;
    FWebUser.WebUserID = UserID;
    FWebUser.WebUserName = UserName;
    FWebUser.WebToken = Token;
    ShortenLoginCheck();
    // The token is a secret of the account: it is never logged.
    WriteLog(Platform::Format("Web sign-in of user %d", UserID));
    if (FMainForm) UpdateLoginInfo();
}

void TGlobalManager::FreeLogoutPage() noexcept {
    // The handlers of a page on its way out reach this object no more.
    if (FLogoutActive) *FLogoutActive = false;
    FLogoutActive.reset();
    Platform::TForm* form = FLogoutForm;
    if (!form) return;
    FLogoutForm = nullptr;
    try {
        form->Release();
    } catch (const std::exception& e) {
        WriteLog(std::string("TGlobalManager: the logout page could not be closed: ") + e.what());
    }
}

void TGlobalManager::WebLogout() {
    const std::string host = FSettings->WebHost;
    if (host.empty()) {
        WriteLog("WebLogout: no web host is set; the web site's session stays");
    } else if (HasGuiApplication()) {
        // The session cookie lives in the pages' browser profile: only a
        // request made through it ends the session there too.
        FreeLogoutPage();
        auto* form = new Platform::TForm(&Platform::Application());
        auto* browser = new Platform::TWebBrowser(form);
        browser->SetParent(form);
        auto* timer = new Platform::TTimer(form);
        timer->SetInterval(WebLogoutTimeoutMs);
        auto active = std::make_shared<bool>(true);
        const auto done = [this, active, timer] {
            if (!*active) return;
            timer->SetEnabled(false);
            FreeLogoutPage();
        };
        timer->SetOnTimer([done](Platform::TObject*) { done(); });
        browser->OnDocumentComplete = [done](Platform::TObject*, const std::string&) { done(); };
        browser->OnNavigateError = [done](Platform::TObject*, const std::string&, int) { done(); };
        FLogoutForm = form;
        FLogoutActive = active;
        browser->Navigate(JoinApiUrl(host, WebLogoutPath));
    } else if (FInternetDownloaderQX) {
        FInternetDownloaderQX->AddUrl(JoinApiUrl(host, WebLogoutPath));
    }
    FWebUser = TUserInfo();
    WriteLog("Web sign-out");
    if (FMainForm) UpdateLoginInfo();
}

// --- Favourites -----------------------------------------------------------------------------

bool TGlobalManager::AskToSignIn(Platform::TCustomForm* AskedBy) {
    if (FWebUser.WebUserID > 0) return false;
    if (PageCallHost().MessageBox(SignInQuestion, PageCallsPromptCaption,
                                  Platform::MB_OKCANCEL | Platform::MB_ICONINFORMATION, AskedBy) == Platform::IDOK)
        PageCallHost().ShowLoginDialog(AskedBy);
    return true;
}

void TGlobalManager::DownloadFavorites(int Mode, Platform::TCustomForm* AskedBy) {
    if (Mode != FavoritesModeAdd && Mode != FavoritesModeReplace) return;
    if (AskToSignIn(AskedBy)) return;
    PageCallHost().EnableFavoritesServerButtons(false);
    if (FSettings->ApiHost.empty() || !FInternetDownloader) {
        FavoritesReply(true, Mode, true, std::string());
        return;
    }
    const std::string url =
        JoinApiUrl(FSettings->ApiHost,
                Platform::Format(FavoritesDownloadFormat, FWebUser.WebUserID,
                                 EncodeQueryValue(FWebUser.WebToken).c_str(), PageCallsClientVersion));
    FetchInto(
        FInternetDownloader.get(), this, url, Mode,
        [this, Mode](const std::string& Body) { FavoritesReply(true, Mode, false, Body); },
        [this, Mode] { FavoritesReply(true, Mode, true, std::string()); });
}

void TGlobalManager::UploadFavorites(int Mode, Platform::TCustomForm* AskedBy) {
    if (Mode != FavoritesModeAdd && Mode != FavoritesModeReplace) return;
    if (AskToSignIn(AskedBy)) return;
    TGameListManager* lists = GetGameListManager();
    TGameList* favorites = lists ? lists->GetList(lists->GetFavoritesListID()) : nullptr;
    const std::string ids = favorites ? favorites->IdsText() : std::string();
    if (ids.empty() && Mode == FavoritesModeReplace &&
        PageCallHost().Prompt(FavoritesUploadAskCaption, PromptContinueCancel, FavoritesUploadAskLine1,
                              FavoritesUploadAskLine2) != Platform::mrOk)
        return;
    PageCallHost().EnableFavoritesServerButtons(false);
    if (FSettings->ApiHost.empty() || !FInternetDownloader) {
        FavoritesReply(false, Mode, true, std::string());
        return;
    }
    const std::string url =
        JoinApiUrl(FSettings->ApiHost,
                Platform::Format(FavoritesUploadFormat, FWebUser.WebUserID,
                                 EncodeQueryValue(FWebUser.WebToken).c_str(), PageCallsClientVersion));
    nlohmann::ordered_json body;
    body["Code"] = Mode;
    body["GameIDs"] = ids;
    const std::string text = body.dump();
    auto send = std::make_shared<Platform::TMemoryStream>();
    send->Write(text.data(), static_cast<int64_t>(text.size()));
    auto reply = std::make_shared<Platform::TMemoryStream>();
    FInternetDownloader->PostRequest(
        url, send, reply, this,
        [this, Mode, reply](TInternetDownloader*, const TPostNotification&) {
            FavoritesReply(false, Mode, false, StreamText(reply));
        },
        [this, Mode](TInternetDownloader*, const TPostNotification&) {
            FavoritesReply(false, Mode, true, std::string());
        },
        Mode);
}

void TGlobalManager::FavoritesReply(bool Download, int Mode, bool Failed, const std::string& Reply) {
    IPageCallHost& host = PageCallHost();
    // The window's buttons come back with every answer, empty or failed.
    host.EnableFavoritesServerButtons(true);
    if (Reply.empty() && !Failed) return;
    const nlohmann::json answer = Failed ? nlohmann::json() : nlohmann::json::parse(Reply, nullptr, false);
    int64_t code = -1;
    bool understood = false;
    if (answer.is_object()) {
        auto it = answer.find("Code");
        if (it != answer.end() && it->is_number_integer()) {
            code = it->get<int64_t>();
            understood = true;
        }
    }
    const auto retry = [&] {
        if (host.Prompt(FavoritesFailedCaption, PromptOkRetry, FavoritesFailedText, "") != Platform::mrRetry)
            return;
        if (Download)
            DownloadFavorites(Mode);
        else
            UploadFavorites(Mode);
    };
    if (!Download) {
        if (understood && code > 0)
            host.Prompt(FavoritesUploadedCaption, PromptOk, FavoritesUploadedText, "");
        else
            retry();
        return;
    }
    if (understood && code == 0) {
        host.Prompt(FavoritesNoneCaption, PromptOk, FavoritesNoneText, "");
        return;
    }
    auto gameIds = answer.is_object() ? answer.find("GameIDs") : answer.end();
    if (!understood || code < 0 || gameIds == answer.end() || !gameIds->is_array()) {
        // An error code or a reply that does not read keeps the local list as it is.
        WriteLog(Platform::Format("DownloadFavorites: the reply is not a list of favourites (Code %lld)",
                                  static_cast<long long>(code)));
        retry();
        return;
    }
    TGameListManager* lists = GetGameListManager();
    TGameManager* games = GetGameManager();
    const int64_t favoritesId = lists->GetFavoritesListID();
    if (Mode == FavoritesModeReplace) {
        if (TGameList* favorites = lists->GetList(favoritesId)) {
            lists->BeginListUpdate(favoritesId);
            favorites->Clear(true);
            lists->EndListUpdate(favoritesId);
        }
    }
    for (const nlohmann::json& item : *gameIds) {
        if (!item.is_object()) continue;
        const int64_t id = JsonMemberInteger(item, "gameid");
        if (id <= 0) continue;
        std::string hash = JsonMemberText(item, "hash");
        if (!hash.empty() && !IsPackageHash(hash)) hash.clear();
        if (!games->AddGame(JsonMemberText(item, "name"), hash,
                            ClampedDownType(JsonMemberInteger(item, "downtype")),
                            CheckedGameType(JsonMemberInteger(item, "type")), id))
            continue;
        games->UpdateGame(id, [&](TGameItem& G) {
            G.GameVer = JsonMemberText(item, "version");
            G.GameUrl = JsonMemberText(item, "gameurl");
            G.HomePage = JsonMemberText(item, "homepage");
            G.PayPage = JsonMemberText(item, "paypage");
            G.SupportUrl = JsonMemberText(item, "supportpage");
            G.BBSUrl = JsonMemberText(item, "bbspage");
            G.FileSize = static_cast<int32_t>(JsonMemberInteger(item, "size"));
            return true;
        });
        lists->AddToFavorites(id);
    }
    host.Prompt(FavoritesDownloadedCaption, PromptOk, FavoritesDownloadedText, "");
}

// --- Local games --------------------------------------------------------------------------------

void TGlobalManager::RefreshLocalGameList() {
    if (FLocalGamesLoaded || FLocalGamesDownloading) return;
    FLocalGamesDownloading = true;
    const std::string folder = GetAppDataDir();
    const std::string file = folder + LocalGameListFileName;
    int version = 0;
    double update = 0;
    bool exists = false;
    if (!folder.empty() && WideFileExists(file)) {
        exists = true;
        pugi::xml_document doc;
        if (doc.load_file(file.c_str())) {
            const pugi::xml_node root = doc.document_element();
            version = root.attribute("version").as_int();
            if (version > 0) update = root.attribute("update").as_double();
        }
    }
    const bool fetch =
        !exists || version <= 0 || update <= 0 || PageCallsNow() - update >= LocalGameListMaxAgeDays;
    if (!fetch) {
        FLocalGamesDownloading = false;
        LoadLocalGames();
        return;
    }
    if (folder.empty() || FSettings->ApiHost.empty() || !FInternetDownloader) {
        LocalGameListFetched(false);
        return;
    }
    GetInternetDownloader()->DownloadToFile(
        JoinApiUrl(FSettings->ApiHost, Platform::Format(LocalGameListFormat, version)), folder,
        LocalGameListFileName, 0, 0, this,
        [this](TInternetDownloader*, const TDownNotification&) { LocalGameListFetched(true); },
        [this](TInternetDownloader*, const TDownNotification&) { LocalGameListFetched(false); }, {}, {});
}

void TGlobalManager::LocalGameListFetched(bool Ok) {
    const std::string file = GetAppDataDir() + LocalGameListFileName;
    if (!Ok) WriteLog("RefreshLocalGameList: the list of local games could not be fetched");
    // Success or not, the file held is stamped: the next try comes in ten days.
    if (WideFileExists(file)) {
        pugi::xml_document doc;
        pugi::xml_node root;
        if (doc.load_file(file.c_str())) root = doc.document_element();
        if (root) {
            pugi::xml_attribute update = root.attribute("update");
            if (!update) update = root.append_attribute("update");
            update.set_value(PageCallsNow());
            std::ostringstream out;
            doc.save(out);
            if (!Platform::WriteFileAtomic(file, out.str()))
                WriteLog("RefreshLocalGameList: " + file + " was not written");
        } else {
            WriteLog("RefreshLocalGameList: " + file + " does not read");
        }
    }
    FLocalGamesDownloading = false;
    LoadLocalGames();
}

void TGlobalManager::LoadLocalGames() {
    if (FLocalGamesLoaded) return;
    FLocalGamesLoaded = true;
    const std::string folder = GetAppDataDir();
    const std::string file = folder + LocalGameListFileName;
    if (folder.empty() || !WideFileExists(file)) return;
    pugi::xml_document doc;
    if (!doc.load_file(file.c_str())) {
        WriteLog("LoadLocalGames: " + file + " does not read");
        return;
    }
    // "app" elements at any depth, in document order.
    struct TWalker : pugi::xml_tree_walker {
        std::vector<TLocalGameInfo>* Games = nullptr;
        bool for_each(pugi::xml_node& Node) override {
            if (Node.type() == pugi::node_element && std::strcmp(Node.name(), LocalGameAppElement) == 0) {
                TLocalGameInfo info;
                info.exe = Node.attribute("exe").as_string();
                info.name = Node.attribute("name").as_string();
                info.id = Node.attribute("id").as_llong();
                Games->push_back(std::move(info));
            }
            return true;
        }
    } walker;
    walker.Games = &FLocalGames;
    doc.traverse(walker);
    // What the scan thread uses is made here, on the main thread.
    if (FLocalIconFolder.empty())
        if (TImageManager* images = GetImageManager()) FLocalIconFolder = images->Folder();
    GetGameManager();
    GetGameListManager();
    StartShortcutScan();
    FShortcutScanStarted = true;
}

void TGlobalManager::RefreshLocalGames() {
    if (FShortcutScanStarted)
        StartShortcutScan();
    else
        RefreshLocalGameList();
}

void TGlobalManager::StartShortcutScan() {
    TQXThreadMgr* threads = ThreadMgr();
    if (!threads) return;
    ++FShortcutScans;
    if (!threads->RunInNewThread(this, nullptr, MakeExecuteMethod<&TGlobalManager::RunShortcutScan>(this), 0))
        --FShortcutScans;
}

void TGlobalManager::RunShortcutScan(Platform::TThread* Thread, void*, int32_t) {
    struct TCount {
        std::atomic<int>& Scans;
        ~TCount() { --Scans; }
    } count{FShortcutScans};
    try {
        std::deque<std::string> work{GetDesktopDir(), GetCommonDesktopDir(), GetProgramsDir(),
                                     GetCommonProgramsDir()};
        // A folder is walked once, whatever names it (the desktop and the
        // common desktop are one folder here).
        std::set<std::pair<dev_t, ino_t>> walked;
        while (!work.empty() && !(Thread && Thread->Terminated())) {
            const std::string folder = work.front();
            work.pop_front();
            struct stat st {};
            if (lstat(RemoveBackslash(folder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            if (!walked.insert({st.st_dev, st.st_ino}).second) continue;
            std::vector<std::string> subFolders;
            std::error_code ec;
            for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // Dot files are this system's hidden files.
                if (name.empty() || name[0] == '.') continue;
                const std::string path = AddBackslash(folder) + name;
                std::error_code sec;
                const fs::file_status own = fs::symlink_status(it->path(), sec);
                if (sec) continue;
                if (fs::is_directory(own)) {
                    subFolders.push_back(path);
                    continue;
                }
                // A link to a folder is not followed; a link to an entry is read.
                if (fs::is_symlink(own) && fs::is_directory(fs::status(it->path(), sec))) continue;
                if (EndsWithNoCase(name, DesktopEntryExtension) || EndsWithNoCase(name, ShortcutExtension))
                    MatchLocalGameShortcut(path);
            }
            // Sub-folders come next, before the rest of the list.
            work.insert(work.begin(), subFolders.begin(), subFolders.end());
        }
        if (Thread && Thread->Terminated()) return;
        if (TQXThreadMgr* threads = ThreadMgr())
            threads->RunInMainThread(this, nullptr,
                                     MakeExecuteMethod<&TGlobalManager::ShortcutScanDone>(this), 0);
    } catch (const std::exception& e) {
        ReportException(e);
    }
}

void TGlobalManager::ShortcutScanDone(Platform::TThread*, void*, int32_t) {
    if (!FMainForm || !FGameListManager) return;
    Platform::TWinControl* frame = FMainForm->GetGameListFrame();
    if (frame && frame->HandleAllocated())
        Platform::PostMessage(frame->Handle(), WM_GAMELISTCHANGED, 0,
                              static_cast<Platform::LPARAM>(FGameListManager->GetLocalGamesListID()));
}

void TGlobalManager::MatchLocalGameShortcut(const std::string& LinkFile) {
    std::string target, arguments, program, programArguments;
    if (!ReadShortcut(LinkFile, target, arguments)) return;
    if (!ResolveShortcutProgram(target, arguments, program, programArguments)) return;
    if (!WideFileExists(program)) return;
    const std::string file = WideExtractFileName(program);
    TGameManager* games = FGameManager;
    TGameListManager* lists = FGameListManager;
    if (!games || !lists) return;
    for (const TLocalGameInfo& info : FLocalGames) {
        if (info.id <= 0 || !Platform::SameText(info.exe, file)) continue;
        if (!games->FindGame(info.id)) games->AddGame(info.name, std::string(), 0, gtLocalGame, info.id);
        const TGameItemPtr game = games->FindGame(info.id);
        if (!game) return;
        // An id of another kind of game is not taken over by a shortcut.
        if (game->GameType != gtLocalGame) return;
        const double now = games->Now();
        games->UpdateGame(info.id, [&](TGameItem& G) {
            G.GamePath = program;
            G.UpdateTime = now;
            G.GameUrl = program;
            G.CmdString = programArguments;
            return true;
        });
        lists->AddToLocalGames(info.id);
        std::string entry = LinkFile;
        if (EndsWithNoCase(LinkFile, ShortcutExtension) &&
            WideFileExists(WideChangeFileExt(LinkFile, DesktopEntryExtension)))
            entry = WideChangeFileExt(LinkFile, DesktopEntryExtension);
        const std::string icon = DesktopEntryIcon(entry);
        if (!FLocalIconFolder.empty() && !icon.empty() && icon[0] == '/' && WideFileExists(icon)) {
            Platform::TGPImage image(icon);
            if (image.GetLastStatus() == Platform::Ok && image.GetWidth() > 0 &&
                image.Save(FLocalIconFolder + std::to_string(info.id) + LocalGameIconExtension,
                           "image/png") != Platform::Ok)
                WriteLog(Platform::Format("MatchLocalGameShortcut: the icon of game %lld was not saved",
                                          static_cast<long long>(info.id)));
        }
        return;
    }
}

// --- Group logins ---------------------------------------------------------------------------

struct TGlobalManager::TGroupLoginJob {
    struct TAccount {
        std::string UserName;
        std::string Password;
        int32_t UserID = 0;
    };
    int32_t GroupID = 0;
    bool Ready = false;
    int64_t GameID = 0;
    std::string GameName, BBS, Support, Pay, Home;
    std::vector<TAccount> Accounts;
    size_t Current = 0;
    // The tick count at which the last player was started.
    uint32_t StartedAt = 0;

    ~TGroupLoginJob() {
        for (TAccount& a : Accounts)
            std::fill(a.Password.begin(), a.Password.end(), '\0');
    }
};

void TGlobalManager::OpenGroup(int32_t GroupID) {
    TUserWebGameGroupManager* groups = FUserWebGameGroupManager;
    TUserWebGameGroup* group = groups ? groups->FindGroup(GroupID) : nullptr;
    if (!group) return;
    const int64_t gameId = group->WebGameID();
    const TGameItemPtr game = GetGameManager()->FindGame(gameId);
    if (!game) {
        RequestGameInfo(
            gameId, this,
            [this, GroupID, gameId](const std::string& Reply) {
                if (ParseGameInfo(Reply, gameId)) OpenGroup(GroupID);
            },
            [GroupID] { WriteLog(Platform::Format("OpenGroup: the game of group %d is unknown", GroupID)); });
        return;
    }
    if (game->GameType != gtWebGame) return;
    if (group->HasPassword() && PageCallHost().AskGroupPassword(group->GroupName(), group->OpenPassword(),
                                                                GroupPasswordCaption) != GroupPasswordRight)
        return;
    if (TQXThreadMgr* threads = ThreadMgr())
        threads->RunInNewThread(this, GroupID, MakeExecuteMethod<&TGlobalManager::GroupLoginThread>(this));
}

void TGlobalManager::GroupLoginThread(Platform::TThread* Thread, void* Param, int32_t ParamSize) {
    if (!Param || ParamSize < static_cast<int32_t>(sizeof(int32_t))) return;
    int32_t groupId = 0;
    std::memcpy(&groupId, Param, sizeof groupId);
    tGroupLoginThread = Thread;
    try {
        LoginGroupAccounts(groupId);
    } catch (const std::exception& e) {
        ReportException(e);
    }
    tGroupLoginThread = nullptr;
}

void TGlobalManager::LoginGroupAccounts(int32_t GroupID) {
    TQXThreadMgr* threads = ThreadMgr();
    if (!threads) return;
    TGroupLoginJob job;
    job.GroupID = GroupID;
    // The group is copied where the windows change it, so that a group
    // deleted meanwhile frees nothing this login still reads.
    threads->RunInMainThread(this, &job, MakeExecuteMethod<&TGlobalManager::GroupLoginPrepare>(this), 0);
    if (!job.Ready) return;
    Platform::TThread* thread = tGroupLoginThread;
    const auto stopped = [thread] { return thread && thread->Terminated(); };
    for (size_t i = 0; i < job.Accounts.size(); ++i) {
        if (stopped()) return;
        if (i > 0) {
            // Counted from the moment the last player was started.
            while (Platform::TickElapsed(job.StartedAt, Platform::GetTickCount()) < GroupLoginSpacingMs) {
                if (stopped()) return;
                Platform::Sleep(GroupLoginPollMs);
            }
        }
        job.Current = i;
        threads->RunInMainThread(this, &job, MakeExecuteMethod<&TGlobalManager::GroupLoginStart>(this), 0);
    }
}

void TGlobalManager::GroupLoginPrepare(Platform::TThread*, void* Param, int32_t) {
    auto& job = *static_cast<TGroupLoginJob*>(Param);
    TUserWebGameGroupManager* groups = FUserWebGameGroupManager;
    TUserWebGameGroup* found = groups ? groups->FindGroup(job.GroupID) : nullptr;
    if (!found) return;
    TUserWebGameGroup group;
    group.Assign(*found, false);
    job.GameID = group.WebGameID();
    const TGameItemPtr game = GetGameManager()->FindGame(job.GameID);
    if (!game) {
        const int32_t groupId = job.GroupID;
        const int64_t gameId = job.GameID;
        RequestGameInfo(
            gameId, this,
            [this, groupId, gameId](const std::string& Reply) {
                if (ParseGameInfo(Reply, gameId)) OpenGroup(groupId);
            },
            [groupId] {
                WriteLog(Platform::Format("LoginGroupAccounts: the game of group %d is unknown", groupId));
            });
        return;
    }
    if (FSettings->ApiHost.empty()) {
        WriteLog("LoginGroupAccounts: no application API host is set");
        return;
    }
    job.GameName = game->GameName;
    job.BBS = game->BBSUrl;
    job.Support = game->SupportUrl;
    job.Pay = game->PayPage;
    job.Home = game->HomePage;
    for (int i = 0; i < group.ItemCount(); ++i) {
        const std::optional<TUserWebGameItem> item = group.GetItem(i);
        if (!item || item->UserName.empty()) continue;
        job.Accounts.push_back({item->UserName, item->Password, item->UserID});
    }
    job.Ready = true;
}

void TGlobalManager::GroupLoginStart(Platform::TThread*, void* Param, int32_t) {
    auto& job = *static_cast<TGroupLoginJob*>(Param);
    if (job.Current >= job.Accounts.size()) return;
    const TGroupLoginJob::TAccount& account = job.Accounts[job.Current];
    // The address carries the account's password: it goes to the player and nowhere else.
    std::string address =
        GroupLoginAddress(FSettings->ApiHost, account.UserName, account.Password, job.GameID);
    StartWebGamePlayer(job.GameName, address, account.UserID, job.BBS, job.Support, job.Pay, job.Home,
                       job.GameID);
    job.StartedAt = Platform::GetTickCount();
    std::fill(address.begin(), address.end(), '\0');
}
