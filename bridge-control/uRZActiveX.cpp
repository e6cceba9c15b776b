#include "uRZActiveX.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "Platform/Base/Thread.h"
#include "Platform/Win/Processes.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/WindowTable.h"
#include "uAppSettings.h"
#include "uGlobalFunc.h"
#include "uShareMem.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* ClientRegistryKey = "\\Software\\Lodra";
constexpr const char* ClientPathValue = "pathfile";
constexpr const char* MimeAppsFileName = "mimeapps.list";
constexpr const char* DefaultAppsSection = "[Default Applications]";
constexpr const char* ClientProgramName = "Lodra";

std::function<void(uint32_t)> gWait;
const std::string* gWebHost = nullptr;

#ifdef LODRA_TEST_HOOKS
// The test build of the library takes the object root (window table, shared
// window block, message sockets) from the variable the test builds of the
// client and the player read, so that it meets the tests' windows and not a
// client of the user. The shipped library reads none of this environment.
void UseTestNames() {
    if (const char* root = std::getenv(BridgeTestObjectRootEnv); root && *root)
        Platform::SetUserObjectRootForTesting(root);
}
#endif

// The automation object: no state of its own.
class TCoRZActiveX {
public:
#ifdef LODRA_TEST_HOOKS
    TCoRZActiveX() { UseTestNames(); }
#endif
    int32_t StartGame(int32_t, const char*) {
        // Nothing a page sends may raise a box with its own text.
        return NBX_E_NOTIMPL;
    }
    int32_t DoGameCall(int32_t CmdID, const std::string& Param1, int32_t* RetVal, const char* PageUrl);

private:
    static bool SendToClient(const std::string& Text);
};

std::string WebHostSetting() {
    if (gWebHost) return *gWebHost;
    return LoadAppSettings(DefaultAppSettingsFile()).WebHost;
}

// The setting is a host name or an address with one.
std::string SettingHost(const std::string& Setting) {
    const std::string host = BridgeUrlHost(Setting);
    return host.empty() ? Platform::LowerCase(Setting) : host;
}

bool TCoRZActiveX::SendToClient(const std::string& Text) {
    const Platform::HWND main = ReadSharedWindow(&TSharedWindowBlock::MainWindow);
    if (main == 0 || !Platform::IsWindow(main)) return false;
    const std::string payload = CopyDataTextBytes(Text);
    SendCopyData(main, 0, BridgeGameCallCode, static_cast<uint32_t>(payload.size()), payload.data());
    return true;
}

int32_t TCoRZActiveX::DoGameCall(int32_t, const std::string& Param1, int32_t* RetVal, const char* PageUrl) {
    if (RetVal) *RetVal = 0;
    if (PageUrl) {
        const std::string host = BridgeUrlHost(PageUrl);
        const std::string allowed = SettingHost(WebHostSetting());
        if (host.empty() || allowed.empty() || host != allowed) return NBX_S_OK;
    }
    if (SendToClient(Param1)) return NBX_S_OK;

    std::string path;
    try {
        Platform::TRegistry registry;
        if (registry.OpenKeyReadOnly(ClientRegistryKey)) path = registry.ReadString(ClientPathValue);
    } catch (const std::exception&) {
        path.clear();
    }
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec)) return NBX_S_OK;
    Platform::TProcessInfo info;
    if (!Platform::CreateProcess({path}, Platform::TProcessOptions{}, info)) return NBX_S_OK;
    Platform::CloseProcessInfo(info);
    for (int i = 0; i < BridgeStartWaitCount; ++i) {
        if (gWait)
            gWait(BridgeStartWaitMs);
        else
            Platform::Sleep(BridgeStartWaitMs);
        if (SendToClient(Param1)) break;
    }
    return NBX_S_OK;
}

TCoRZActiveX& Object() {
    static TCoRZActiveX object;
    return object;
}

std::string DataHome() {
    if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) return v;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share";
}

std::string ConfigHome() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) return v;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.config";
}

std::string DesktopFilePath() {
    return DataHome() + "/applications/" + BridgeDesktopFileName;
}

std::string HandlerPath() {
    return Platform::ProgramDir() + BridgeHandlerProgram;
}

// A desktop entry's characters that make an Exec argument need quotes.
bool NeedsExecQuotes(const std::string& Path) {
    return Path.empty() || Path.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
}

// The program path as the desktop entry's Exec names it: as it is when it
// holds no reserved character (the generic xdg-open takes the first word of
// the line as the program and strips no quotes), else in double quotes with
// \, ", ` and $ escaped.
std::string QuoteExec(const std::string& Path) {
    if (!NeedsExecQuotes(Path)) return Path;
    std::string out = "\"";
    for (char c : Path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool WriteFileReplacing(const std::string& Path, const std::string& Text) {
    std::error_code ec;
    fs::create_directories(fs::path(Path).parent_path(), ec);
    const std::string temp = Path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << Text;
        if (!out.flush()) return false;
    }
    fs::rename(temp, Path, ec);
    return !ec;
}

std::vector<std::string> ReadLines(const std::string& Path) {
    std::vector<std::string> lines;
    std::ifstream in(Path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The program path of a desktop entry's Exec line that QuoteExec wrote; empty
// for any other line.
std::string UnquoteExec(const std::string& Line) {
    const std::string prefix = "Exec=";
    if (Line.rfind(prefix, 0) != 0) return "";
    if (Line.compare(prefix.size(), 1, "\"") != 0) {
        const std::string path = Line.substr(prefix.size(), Line.find(' ', prefix.size()) - prefix.size());
        return NeedsExecQuotes(path) ? "" : path;
    }
    std::string path;
    for (size_t i = prefix.size() + 1; i < Line.size(); ++i) {
        if (Line[i] == '\\' && i + 1 < Line.size()) {
            path += Line[++i];
        } else if (Line[i] == '"') {
            return path;
        } else {
            path += Line[i];
        }
    }
    return "";
}

// True when the user's handler belongs to another program folder whose
// client is still there: that client keeps its registration, and starting a
// second copy of the programs elsewhere does not take the scheme from it.
bool RegisteredToAnotherLiveFolder() {
    for (const std::string& line : ReadLines(DesktopFilePath())) {
        const std::string handler = UnquoteExec(line);
        if (handler.empty()) continue;
        const fs::path folder = fs::path(handler).parent_path();
        std::error_code ec;
        if (fs::equivalent(folder, fs::path(Platform::ProgramDir()), ec)) return false;
        const fs::path client = folder / ClientProgramName;
        return fs::is_regular_file(client, ec) && access(client.c_str(), X_OK) == 0;
    }
    return false;
}

// mimeapps.list with the scheme's default line set (Add) or removed; the
// file goes when nothing is left in it.
bool UpdateMimeApps(bool Add) {
    const std::string path = ConfigHome() + "/" + MimeAppsFileName;
    std::vector<std::string> lines = ReadLines(path);
    const std::string key = std::string(BridgeMimeType) + "=";
    std::vector<std::string> out;
    bool inDefaults = false, placed = false;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] == '[') {
            if (inDefaults && Add && !placed) {
                out.push_back(key + BridgeDesktopFileName);
                placed = true;
            }
            inDefaults = line == DefaultAppsSection;
        } else if (inDefaults && line.rfind(key, 0) == 0) {
            if (Add && !placed) {
                out.push_back(key + BridgeDesktopFileName);
                placed = true;
            }
            continue;
        }
        out.push_back(line);
    }
    if (Add && !placed) {
        if (!inDefaults) out.push_back(DefaultAppsSection);
        out.push_back(key + BridgeDesktopFileName);
    }
    // A section header left without entries by the removal goes too.
    std::vector<std::string> cleaned;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == DefaultAppsSection && (i + 1 == out.size() || (!out[i + 1].empty() && out[i + 1][0] == '[')))
            continue;
        cleaned.push_back(out[i]);
    }
    std::error_code ec;
    if (cleaned.empty()) {
        fs::remove(path, ec);
        return !ec;
    }
    std::string text;
    for (const std::string& line : cleaned)
        text += line + "\n";
    return WriteFileReplacing(path, text);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool SameInterface(const char* Riid, const char* Name, const char* Guid) {
    const std::string riid = Platform::LowerCase(Riid);
    return riid == Platform::LowerCase(Name) || riid == Platform::LowerCase(Guid);
}

} // namespace

std::string BridgeUrlHost(const std::string& Url) {
    std::string lower = Platform::LowerCase(Url);
    // A browser reads a backslash in an http or https address as a slash:
    // "http://evil.test\@host/" goes to evil.test, and so it is read here.
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0)
        std::replace(lower.begin(), lower.end(), '\\', '/');
    size_t start;
    if (lower.rfind("http://", 0) == 0)
        start = 7;
    else if (lower.rfind("https://", 0) == 0)
        start = 8;
    else
        return "";
    const size_t end = lower.find_first_of("/?#", start);
    std::string authority = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        return close == std::string::npos ? "" : authority.substr(0, close + 1);
    }
    if (const size_t colon = authority.find(':'); colon != std::string::npos) authority.erase(colon);
    return authority;
}

std::string BridgeRequestOfAddress(const std::string& Address) {
    const std::string prefix = std::string(BridgeScheme) + ":";
    if (Platform::LowerCase(Address.substr(0, prefix.size())) != prefix) return "";
    std::string rest = Address.substr(prefix.size());
    if (rest.rfind("//", 0) == 0) rest.erase(0, 2);
    std::string out;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() + 0 && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

void SetBridgeWaitForTesting(std::function<void(uint32_t Ms)> Wait) {
    gWait = std::move(Wait);
}

void SetBridgeWebHostForTesting(const std::string* Host) {
    gWebHost = Host;
}

// --- The C API ------------------------------------------------------------------------

extern "C" {

int32_t NBActiveX_QueryInterface(const char* Riid) {
    if (!Riid) return NBX_E_POINTER;
    if (SameInterface(Riid, "IUnknown", "{00000000-0000-0000-C000-000000000046}") ||
        SameInterface(Riid, "IDispatch", "{00020400-0000-0000-C000-000000000046}") ||
        SameInterface(Riid, "ICoRZActiveX", "{76E03377-5E1F-4005-A6CE-F4D413DCB5BA}") ||
        SameInterface(Riid, "IObjectSafety", "{CB5BDC81-93C1-11CF-8F20-00805F2CD064}"))
        return NBX_S_OK;
    return NBX_E_NOINTERFACE;
}

int32_t NBActiveX_StartGame(int32_t GameID, const char* GameName) {
    return Object().StartGame(GameID, GameName);
}

int32_t NBActiveX_DoGameCall(int32_t CmdID, const char* Param1, int32_t* RetVal, const char* PageUrl) {
    try {
        return Object().DoGameCall(CmdID, Param1 ? Param1 : "", RetVal, PageUrl);
    } catch (const std::exception&) {
        return NBX_E_FAIL;
    }
}

int32_t NBActiveX_GetInterfaceSafetyOptions(const char* Riid, uint32_t* SupportedOptions, uint32_t* EnabledOptions) {
    if (!SupportedOptions || !EnabledOptions) return NBX_E_POINTER;
    const int32_t result = NBActiveX_QueryInterface(Riid);
    *SupportedOptions = *EnabledOptions = result == NBX_S_OK ? NBX_SAFETY_OPTIONS : 0;
    return result;
}

int32_t NBActiveX_SetInterfaceSafetyOptions(const char* Riid, uint32_t, uint32_t) {
    return NBActiveX_QueryInterface(Riid);
}

int32_t DllRegisterServer(void) {
    try {
        if (RegisteredToAnotherLiveFolder()) return NBX_S_OK;
        const std::string entry = std::string("[Desktop Entry]\n") + "Type=Application\n" +
                                  "Name=Lodra game handler\n" + "Exec=" + QuoteExec(HandlerPath()) + " %u\n" +
                                  "MimeType=" + BridgeMimeType + ";\n" + "NoDisplay=true\n" + "Terminal=false\n";
        if (!WriteFileReplacing(DesktopFilePath(), entry)) return NBX_E_FAIL;
        return UpdateMimeApps(true) ? NBX_S_OK : NBX_E_FAIL;
    } catch (const std::exception&) {
        return NBX_E_FAIL;
    }
}

int32_t DllUnregisterServer(void) {
    try {
        std::error_code ec;
        fs::remove(DesktopFilePath(), ec);
        if (ec) return NBX_E_FAIL;
        return UpdateMimeApps(false) ? NBX_S_OK : NBX_E_FAIL;
    } catch (const std::exception&) {
        return NBX_E_FAIL;
    }
}

int32_t DllCanUnloadNow(void) {
    // The object keeps nothing between calls.
    return NBX_S_OK;
}

} // extern "C"
