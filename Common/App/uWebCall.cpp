#include "uWebCall.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "Platform/Vcl/Dialogs.h"
#include "uAppSettings.h"
#include "uGlobalFunc.h"
#include "uQXLog.h"

using nlohmann::json;

namespace {

constexpr uint16_t HttpDefaultPort = 80;
constexpr uint16_t HttpsDefaultPort = 443;

std::string Lower(std::string Text) {
    for (char& c : Text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Text;
}

bool IsHostChar(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
}

// "1".."65535"; false for anything else.
bool ParsePort(const std::string& Text, uint16_t& Port) {
    if (Text.empty() || Text.size() > 5) return false;
    for (unsigned char c : Text)
        if (!std::isdigit(c)) return false;
    const long value = std::strtol(Text.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) return false;
    Port = static_cast<uint16_t>(value);
    return true;
}

// "host[:port]" or "[v6]:port"; Port stays 0 when none is written.
bool ParseHostPort(const std::string& Authority, std::string& Host, uint16_t& Port) {
    Port = 0;
    std::string host, port;
    bool hasPort = false;
    if (!Authority.empty() && Authority.front() == '[') {
        const size_t close = Authority.find(']');
        if (close == std::string::npos || close == 1) return false;
        host = Authority.substr(0, close + 1);
        for (size_t i = 1; i < close; ++i) {
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (!std::isxdigit(c) && c != ':' && c != '.') return false;
        }
        const std::string rest = Authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
    } else {
        const size_t colon = Authority.find(':');
        host = Authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            port = Authority.substr(colon + 1);
        }
        if (host.empty()) return false;
        for (unsigned char c : host)
            if (!IsHostChar(c)) return false;
    }
    if (hasPort && !ParsePort(port, Port)) return false;
    Host = Lower(host);
    return true;
}

// An integer of the object (a JSON number, or a text of digits); Default
// when the key is missing or holds anything else.
int64_t IntOf(const json& Object, const char* Key, int64_t Default = 0) {
    const auto it = Object.find(Key);
    if (it == Object.end()) return Default;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        if (text.empty() || text.size() > 20) return Default;
        size_t i = text[0] == '-' ? 1 : 0;
        if (i == text.size()) return Default;
        for (; i < text.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return Default;
        errno = 0;
        const long long value = std::strtoll(text.c_str(), nullptr, 10);
        return errno == ERANGE ? Default : value;
    }
    return Default;
}

std::string TextOf(const json& Object, const char* Key) {
    const auto it = Object.find(Key);
    if (it == Object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return {};
}

IWebCallHost& DefaultHost() {
    static IWebCallHost host;
    return host;
}

IWebCallHost* gHost = nullptr;

TWebSetup& Setup() {
    static TWebSetup setup;
    return setup;
}

} // namespace

IWebCallHost::~IWebCallHost() = default;
void IWebCallHost::OnWebLogin(int32_t, const std::string&, const std::string&) {}
void IWebCallHost::OpenPageTab(const std::string&, const std::string&, int64_t) {}
void IWebCallHost::HandlePageGameCall(const std::string&) {}
bool IWebCallHost::AddFavoriteFromPage(const std::string&) {
    return false;
}
void IWebCallHost::StopDownloadTask(const std::string&, int64_t) {}
void IWebCallHost::DeleteDownloadTask(const std::string&, int64_t) {}
void IWebCallHost::ShowFixedPage(int64_t) {}

IWebCallFrame::~IWebCallFrame() = default;

// --- Trusted hosts ------------------------------------------------------------------------

bool ParseWebOrigin(const std::string& Url, TWebOrigin& Origin) {
    const size_t sep = Url.find("://");
    if (sep == std::string::npos) return false;
    const std::string scheme = Lower(Url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    if (Url.find('\\') != std::string::npos) return false;
    const size_t start = sep + 3;
    const size_t end = Url.find_first_of("/?#", start);
    const std::string authority =
        Url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User information before the host is how "trusted@evil" names evil.
    if (authority.find('@') != std::string::npos) return false;
    std::string host;
    uint16_t port = 0;
    if (!ParseHostPort(authority, host, port)) return false;
    Origin.Scheme = scheme;
    Origin.Host = host;
    Origin.Port = port ? port : (scheme == "https" ? HttpsDefaultPort : HttpDefaultPort);
    return true;
}

TTrustedHosts::TTrustedHosts(const std::string& List) {
    std::vector<std::string> items;
    SplitString(List, ",", items);
    for (const std::string& item : items) {
        const std::string entry = Platform::Trim(item);
        if (!entry.empty() && !Add(entry))
            WriteLog("The trusted page host \"" + entry + "\" cannot be read; ignored");
    }
}

bool TTrustedHosts::Add(const std::string& Entry) {
    std::string text = Platform::Trim(Entry);
    TEntry entry;
    if (text.find("://") != std::string::npos) {
        TWebOrigin origin;
        if (!ParseWebOrigin(text, origin)) return false;
        // An address names its port, written or not.
        entry.Host = origin.Host;
        entry.Port = origin.Port;
    } else {
        while (!text.empty() && text.back() == '/')
            text.pop_back();
        if (text.find_first_of("/?#@\\") != std::string::npos) return false;
        if (!ParseHostPort(text, entry.Host, entry.Port)) return false;
    }
    FEntries.push_back(entry);
    return true;
}

bool TTrustedHosts::IsTrusted(const std::string& Url) const {
    TWebOrigin origin;
    if (!ParseWebOrigin(Url, origin)) return false;
    for (const TEntry& e : FEntries) {
        if (e.Host != origin.Host) continue;
        if (e.Port == origin.Port) return true;
        if (e.Port == 0 && origin.Port == (origin.Scheme == "https" ? HttpsDefaultPort : HttpDefaultPort))
            return true;
    }
    return false;
}

namespace {

// The maker's own pages (the login page, the game centre) need no entry of
// their own: without them no sign-in could ever arrive.
void AddConfiguredHosts(TTrustedHosts& Trusted, const std::string& ApiHost, const std::string& WebHost) {
    for (const std::string* host : {&ApiHost, &WebHost})
        if (!host->empty() && !Trusted.Add(*host))
            WriteLog("The configured host \"" + *host + "\" is no web address; its pages are not trusted");
}

} // namespace

TTrustedHosts TrustedPageHosts(const std::string& List, const std::string& ApiHost, const std::string& WebHost) {
    TTrustedHosts trusted(List);
    AddConfiguredHosts(trusted, ApiHost, WebHost);
    return trusted;
}

// --- Setup ---------------------------------------------------------------------------------

void SetWebSetup(const TAppSettings& Settings) {
    TWebSetup setup;
    setup.ApiHost = Settings.ApiHost;
    setup.WebHost = Settings.WebHost;
    setup.TrustedHosts = TTrustedHosts(Settings.TrustedHosts);
    SetWebSetup(setup);
}

void SetWebSetup(const TWebSetup& Value) {
    Setup() = Value;
    AddConfiguredHosts(Setup().TrustedHosts, Value.ApiHost, Value.WebHost);
}

const TWebSetup& WebSetup() {
    return Setup();
}

void SetWebCallHost(IWebCallHost* Host) {
    gHost = Host;
}

IWebCallHost& WebCallHost() {
    return gHost ? *gHost : DefaultHost();
}

// --- The dispatch ----------------------------------------------------------------------------

TWebCallDispatcher::TWebCallDispatcher(IWebCallHost& Host, const TTrustedHosts& Trusted, IWebCallFrame* Frame)
    : FHost(Host), FTrusted(Trusted), FFrame(Frame) {}

bool IsTrustedPageCall(const TTrustedHosts& Trusted, const TWebCallSource& Source) {
    return Source.MainFrame && Trusted.IsTrusted(Source.PageUrl) && Trusted.IsTrusted(Source.Origin);
}

bool TWebCallDispatcher::Accepts(const TWebCallSource& Source) const {
    return IsTrustedPageCall(FTrusted, Source);
}

void TWebCallDispatcher::DoWebCall(const TWebCallSource& Source, int32_t CmdID, const std::string& Param,
                                   const std::string&, std::string& RetVal) {
    RetVal.clear();
    if (!Accepts(Source)) {
        // The origin says who asked; the parameters stay out of the log.
        TWebOrigin origin;
        const std::string who = ParseWebOrigin(Source.Origin, origin)
                                    ? origin.Scheme + "://" + origin.Host + ":" + std::to_string(origin.Port)
                                    : std::string("an address that is no web host");
        WriteLog(Platform::Format("DoWebCall %d refused: the calling page (%s) is not on a trusted host%s",
                                  CmdID, who.c_str(), Source.MainFrame ? "" : " or not the main frame"));
        return;
    }
    try {
        Dispatch(CmdID, Param);
    } catch (const std::exception& e) {
        WriteLog(Platform::Format("DoWebCall %d failed: %s: %s", CmdID,
                                  Platform::ExceptionClassName(e).c_str(), e.what()));
    }
}

void TWebCallDispatcher::Dispatch(int32_t CmdID, const std::string& Param) {
    if (CmdID < WebCallWebLogin || CmdID > WebCallShowFixedPage) return;
    if (CmdID == WebCallShowLogin) {
        if (FFrame) FFrame->WebCallLoginRequest();
        return;
    }
    const json parsed = json::parse(Param, nullptr, false);
    if (parsed.is_discarded()) return;
    switch (CmdID) {
    case WebCallPageGameCall:
        FHost.HandlePageGameCall(Param);
        return;
    case WebCallAddFavorite:
        if (FHost.AddFavoriteFromPage(Param))
            Platform::MessageBox(FavoriteAddedText, WebCallPromptCaption,
                                 Platform::MB_OK | Platform::MB_ICONINFORMATION);
        else
            Platform::MessageBox(FavoriteFailedText, WebCallPromptCaption,
                                 Platform::MB_OK | Platform::MB_ICONERROR);
        return;
    default:
        break;
    }
    if (!parsed.is_object()) return;
    switch (CmdID) {
    case WebCallWebLogin: {
        const int64_t uid = IntOf(parsed, "uid");
        if (uid < std::numeric_limits<int32_t>::min() || uid > std::numeric_limits<int32_t>::max()) return;
        FHost.OnWebLogin(static_cast<int32_t>(uid), TextOf(parsed, "uname"), TextOf(parsed, "token"));
        return;
    }
    case WebCallOpenPageTab:
        FHost.OpenPageTab(TextOf(parsed, "name"), TextOf(parsed, "url"), IntOf(parsed, "id"));
        return;
    case WebCallSetTitle:
        if (FFrame) FFrame->WebCallTitle(TextOf(parsed, "title"));
        return;
    case WebCallStopDownload:
        FHost.StopDownloadTask(TextOf(parsed, "hash"), IntOf(parsed, "id"));
        return;
    case WebCallDeleteDownload:
        FHost.DeleteDownloadTask(TextOf(parsed, "hash"), IntOf(parsed, "id"));
        return;
    case WebCallShowFixedPage:
        FHost.ShowFixedPage(IntOf(parsed, "pageid"));
        return;
    default:
        return;
    }
}
