// The page bridge's command dispatch: what DoWebCall(CmdID, Param, Param2)
// of a page in the client does. Commands 101 to 109 reach the application
// object through IWebCallHost (its defaults do nothing), and the page's own
// frame through IWebCallFrame (title, login dialog). A command is served only
// for the main frame of a page whose address at the call's arrival and whose
// calling document's origin both lie on a trusted host (http or https,
// host:port exact, host without regard to case); anything else, an unknown
// command or a parameter that is no JSON text gets nothing done. RetVal is
// always empty. Parameters are never written to the log (command 101 carries
// the sign-in token).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TAppSettings;

// --- Commands of DoWebCall -------------------------------------------------------

constexpr int32_t WebCallWebLogin = 101;       // {"token", "uname", "uid"}
constexpr int32_t WebCallOpenPageTab = 102;    // {"id", "url", "name"}
constexpr int32_t WebCallPageGameCall = 103;   // {"info1": {...}, "info2": {...}}
constexpr int32_t WebCallSetTitle = 104;       // {"title"}
constexpr int32_t WebCallShowLogin = 105;      // none
constexpr int32_t WebCallStopDownload = 106;   // {"id", "hash"}
constexpr int32_t WebCallDeleteDownload = 107; // {"id", "hash"}
constexpr int32_t WebCallAddFavorite = 108;    // page game call
constexpr int32_t WebCallShowFixedPage = 109;  // {"pageid"}: -1 my games, -2 game centre

// What command 108 tells the user.
constexpr const char* FavoriteAddedText = "游戏收藏成功！";
constexpr const char* FavoriteFailedText = "游戏收藏失败，请稍后再试。";
constexpr const char* WebCallPromptCaption = "提示";

// --- The application object's side ------------------------------------------------

// The services of the application object that page commands call. Every
// method does nothing by default (AddFavoriteFromPage answers false).
class IWebCallHost {
public:
    virtual ~IWebCallHost();
    virtual void OnWebLogin(int32_t UserID, const std::string& UserName, const std::string& Token);
    virtual void OpenPageTab(const std::string& Name, const std::string& Url, int64_t GameID);
    virtual void HandlePageGameCall(const std::string& Json);
    virtual bool AddFavoriteFromPage(const std::string& Json);
    virtual void StopDownloadTask(const std::string& Hash, int64_t GameID);
    virtual void DeleteDownloadTask(const std::string& Hash, int64_t GameID);
    virtual void ShowFixedPage(int64_t PageID);
};

// The frame whose page made the call.
class IWebCallFrame {
public:
    virtual ~IWebCallFrame();
    // Command 104.
    virtual void WebCallTitle(const std::string& Title) = 0;
    // Command 105: opens the login dialog once the script call is over.
    virtual void WebCallLoginRequest() = 0;
};

// --- Trusted hosts --------------------------------------------------------------------

// The scheme, host and port of an http(s) address.
struct TWebOrigin {
    std::string Scheme; // "http" or "https"
    std::string Host;   // lower case
    uint16_t Port = 0;  // the scheme's default when the address names none
};

// True for "http(s)://host[:port]" followed by nothing, or by a path, query
// or fragment. Refused: other schemes (file:, data:, about:, ...), user
// information before the host ("http://trusted@evil/"), an empty host, a host
// with characters no host name has, a port that is no number of 1..65535, and
// back slashes.
bool ParseWebOrigin(const std::string& Url, TWebOrigin& Origin);

// The hosts whose pages may use the page bridge: entries "host:port" (or
// "host", meaning the default port of either scheme), comma-separated; an
// entry may be written as an address ("http://host:port/").
class TTrustedHosts {
public:
    TTrustedHosts() = default;
    explicit TTrustedHosts(const std::string& List);
    // False (and nothing added) when the entry cannot be read.
    bool Add(const std::string& Entry);
    bool IsTrusted(const std::string& Url) const;
    bool Empty() const { return FEntries.empty(); }

private:
    struct TEntry {
        std::string Host;  // lower case
        uint16_t Port = 0; // 0: 80 for http, 443 for https
    };
    std::vector<TEntry> FEntries;
};

// The hosts whose pages the page bridge serves: those of List, and the
// configured application API host and web host (addresses
// "http(s)://host[:port]", each trusted with its own scheme's port; empty
// ones add nothing), whose pages are the maker's own.
TTrustedHosts TrustedPageHosts(const std::string& List, const std::string& ApiHost, const std::string& WebHost);

// --- The endpoints that pages use -------------------------------------------------

struct TWebSetup {
    std::string ApiHost; // "http://host[:port]": the login page
    std::string WebHost; // "http://host[:port]": the game centre
    // Besides these, the API host and the web host are trusted (SetWebSetup).
    TTrustedHosts TrustedHosts;
};

// The application object hands over its endpoint settings at start-up;
// until then no host is trusted and no page address is known. The hosts of
// ApiHost and WebHost are trusted with those of TrustedHosts.
void SetWebSetup(const TAppSettings& Settings);
void SetWebSetup(const TWebSetup& Setup);
const TWebSetup& WebSetup();

// The object page commands reach (nullptr: the defaults, which do nothing).
// The caller keeps it alive while it is set.
void SetWebCallHost(IWebCallHost* Host);
IWebCallHost& WebCallHost();

// --- The dispatch -----------------------------------------------------------------------

// Where a call came from.
struct TWebCallSource {
    std::string PageUrl; // the frame's page when the call arrived
    std::string Origin;  // the calling document's origin
    bool MainFrame = false;
};

// Whether a call of window.external from Source is taken (DoWebCall and
// ReadyNotify alike): from the main frame of a page whose address at the
// call's arrival and whose calling document's origin both lie on a trusted host.
bool IsTrustedPageCall(const TTrustedHosts& Trusted, const TWebCallSource& Source);

class TWebCallDispatcher {
public:
    // Frame may be nullptr (commands 104 and 105 then do nothing).
    TWebCallDispatcher(IWebCallHost& Host, const TTrustedHosts& Trusted, IWebCallFrame* Frame);

    // Whether calls from Source are served.
    bool Accepts(const TWebCallSource& Source) const;
    // Serves the command (see the top of the file); RetVal is cleared.
    // Exceptions of the host are written to the log and go no further.
    void DoWebCall(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                   const std::string& Param2, std::string& RetVal);

private:
    void Dispatch(int32_t CmdID, const std::string& Param);

    IWebCallHost& FHost;
    const TTrustedHosts& FTrusted;
    IWebCallFrame* FFrame;
};
