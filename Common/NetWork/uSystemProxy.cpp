#include "uSystemProxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>

#include "Platform/Base/Format.h"
#include "Platform/Base/Text.h"
#include "uNetwork.h"
#include "uNetworkService.h"
#include "uQXLog.h"

namespace {

constexpr const char* DesktopProgram = "gsettings";
constexpr const char* DesktopSchema = "org.gnome.system.proxy";
constexpr const char* DesktopManualMode = "manual";
// The longest host name DNS allows.
constexpr size_t MaxHostLength = 253;
constexpr uint32_t ExitPollMs = 5;

bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A name or a dotted IPv4 address. An IPv6 address (with its colons, in
// brackets or not) cannot be used: the transports speak IPv4 only.
bool UsableHost(const std::string& Host) {
    if (Host.empty() || Host.size() > MaxHostLength) return false;
    for (char c : Host)
        if (!IsHostChar(c)) return false;
    return Host.find_first_not_of('.') != std::string::npos;
}

// A decimal port 1..65535, nothing else.
bool ParsePort(const std::string& Text, uint16_t& Port) {
    if (Text.empty() || Text.size() > 5) return false;
    uint32_t Value = 0;
    for (char c : Text) {
        if (c < '0' || c > '9') return false;
        Value = Value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (Value == 0 || Value > 0xFFFF) return false;
    Port = static_cast<uint16_t>(Value);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a user or password; false for a broken escape, a zero
// byte, or a result longer than the settings (and SOCKS5) hold.
bool DecodeCredential(const std::string& Text, std::string& Out) {
    Out.clear();
    for (size_t i = 0; i < Text.size(); ++i) {
        char c = Text[i];
        if (c == '%') {
            const int Hi = i + 1 < Text.size() ? HexDigit(Text[i + 1]) : -1;
            const int Lo = i + 2 < Text.size() ? HexDigit(Text[i + 2]) : -1;
            if (Hi < 0 || Lo < 0) return false;
            c = static_cast<char>(Hi * 16 + Lo);
            i += 2;
        }
        if (c == '\0') return false;
        Out += c;
    }
    return Out.size() <= MaxProxyTextLength;
}

bool SettableCredential(const std::string& Text) {
    return Text.size() <= MaxProxyTextLength && Text.find('\0') == std::string::npos;
}

// --- The desktop's settings, as gsettings prints them ---

// A string value in GVariant text form ('text' or "text", with backslash
// escapes); false for anything else.
bool Unquote(const std::string& Value, std::string& Out) {
    Out.clear();
    if (Value.size() < 2) return false;
    const char Quote = Value.front();
    if ((Quote != '\'' && Quote != '"') || Value.back() != Quote) return false;
    for (size_t i = 1; i + 1 < Value.size(); ++i) {
        char c = Value[i];
        if (c == '\\') {
            if (i + 2 >= Value.size()) return false;
            c = Value[++i];
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
            else if (c != '\\' && c != '\'' && c != '"')
                return false;
        } else if (c == Quote) {
            return false;
        }
        Out += c;
    }
    return true;
}

using TDesktopValues = std::map<std::string, std::string>;

// "schema key value" lines into "schema key" -> value.
TDesktopValues DesktopValues(const std::string& Text) {
    TDesktopValues Values;
    size_t Start = 0;
    while (Start < Text.size()) {
        size_t End = Text.find('\n', Start);
        if (End == std::string::npos) End = Text.size();
        const std::string Line = Platform::Trim(std::string_view(Text).substr(Start, End - Start));
        Start = End + 1;
        const size_t KeyAt = Line.find(' ');
        if (KeyAt == std::string::npos) continue;
        const size_t ValueAt = Line.find(' ', KeyAt + 1);
        if (ValueAt == std::string::npos) continue;
        Values[Line.substr(0, ValueAt)] = Line.substr(ValueAt + 1);
    }
    return Values;
}

std::string DesktopValue(const TDesktopValues& Values, const std::string& Group, const char* Key) {
    const std::string Schema = Group.empty() ? DesktopSchema : std::string(DesktopSchema) + "." + Group;
    const auto It = Values.find(Schema + " " + Key);
    return It == Values.end() ? std::string() : It->second;
}

// The host and port of a group ("socks", "http") of the manual mode.
bool DesktopProxy(const TDesktopValues& Values, const std::string& Group, std::string& Host, uint16_t& Port) {
    std::string Mode;
    if (!Unquote(DesktopValue(Values, "", "mode"), Mode) || Mode != DesktopManualMode) return false;
    return Unquote(DesktopValue(Values, Group, "host"), Host) && UsableHost(Host) &&
           ParsePort(DesktopValue(Values, Group, "port"), Port);
}

bool DesktopSocks(const TDesktopValues& Values, TProxySettings& Out) {
    TProxySettings S;
    if (!DesktopProxy(Values, "socks", S.Host, S.Port)) return false;
    S.Kind = ProxyKindSocks5;
    Out = S;
    return true;
}

bool DesktopHttp(const TDesktopValues& Values, TProxySettings& Out) {
    TProxySettings S;
    if (!DesktopProxy(Values, "http", S.Host, S.Port)) return false;
    S.Kind = ProxyKindBrowser;
    if (DesktopValue(Values, "http", "use-authentication") == "true") {
        // A proxy that asks for a password is the user's HTTP proxy: the
        // browser-settings way carries no credentials.
        if (!Unquote(DesktopValue(Values, "http", "authentication-user"), S.User) ||
            !Unquote(DesktopValue(Values, "http", "authentication-password"), S.Password) ||
            !SettableCredential(S.User) || !SettableCredential(S.Password))
            return false;
        S.Kind = ProxyKindHttp;
    }
    Out = S;
    return true;
}

// --- The environment ---

std::string EnvValue(const char* Lower, const char* Upper) {
    const char* Value = std::getenv(Lower);
    if (Value == nullptr || *Value == '\0') Value = std::getenv(Upper);
    return Value == nullptr ? std::string() : std::string(Value);
}

// The environment's HTTP proxy: http_proxy, else an HTTP all_proxy.
bool EnvironmentHttp(const TSystemProxyTexts& Texts, TProxySettings& Out, std::string* Source) {
    TProxySettings S;
    for (const auto& [Text, Name] :
         {std::pair{&Texts.HttpProxy, "http_proxy"}, {&Texts.AllProxy, "all_proxy"}}) {
        if (!ParseProxyUrl(*Text, S) || S.Kind != ProxyKindHttp) continue;
        if (Source) *Source = Name;
        Out = S;
        return true;
    }
    return false;
}

bool EnvironmentProxy(const TSystemProxyTexts& Texts, TProxySettings& Out, std::string* Source) {
    TProxySettings S;
    for (const auto& [Text, Name] :
         {std::pair{&Texts.AllProxy, "all_proxy"}, {&Texts.HttpProxy, "http_proxy"}}) {
        if (!ParseProxyUrl(*Text, S) || S.Kind != ProxyKindSocks5) continue;
        if (Source) *Source = Name;
        Out = S;
        return true;
    }
    return EnvironmentHttp(Texts, Out, Source);
}

bool FoundInPath(const char* Name) {
    const char* Path = std::getenv("PATH");
    if (Path == nullptr) return false;
    const std::string Dirs = Path;
    size_t Start = 0;
    while (Start <= Dirs.size()) {
        size_t End = Dirs.find(':', Start);
        if (End == std::string::npos) End = Dirs.size();
        const std::string Dir = End > Start ? Dirs.substr(Start, End - Start) : ".";
        const std::string File = Dir + "/" + Name;
        struct stat St;
        if (::stat(File.c_str(), &St) == 0 && S_ISREG(St.st_mode) && ::access(File.c_str(), X_OK) == 0)
            return true;
        Start = End + 1;
    }
    return false;
}

std::string ReadDesktopText() {
    if (!FoundInPath(DesktopProgram)) return std::string();
    std::string Out;
    if (!ReadProgramOutput({DesktopProgram, "list-recursively", DesktopSchema}, DesktopProxyTimeoutMs,
                           DesktopProxyMaxOutput, Out))
        return std::string();
    return Out;
}

} // namespace

bool ParseProxyUrl(const std::string& Text, TProxySettings& Out) {
    Out = TProxySettings{};
    const std::string T = Platform::Trim(Text);
    if (T.empty()) return false;
    for (char c : T)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7F') return false;
    std::string Scheme = "http";
    std::string Rest = T;
    if (const size_t At = T.find("://"); At != std::string::npos) {
        Scheme = Platform::LowerCase(T.substr(0, At));
        Rest = T.substr(At + 3);
    }
    uint8_t Kind;
    uint16_t Port;
    if (Scheme == "socks5" || Scheme == "socks5h") {
        Kind = ProxyKindSocks5;
        Port = DefaultSocksProxyPort;
    } else if (Scheme == "http") {
        Kind = ProxyKindHttp;
        Port = DefaultHttpProxyPort;
    } else {
        return false;
    }
    const std::string Authority = Rest.substr(0, Rest.find_first_of("/?#"));
    std::string HostPort = Authority;
    std::string User, Password;
    if (const size_t At = Authority.rfind('@'); At != std::string::npos) {
        const std::string Info = Authority.substr(0, At);
        HostPort = Authority.substr(At + 1);
        const size_t Colon = Info.find(':');
        if (!DecodeCredential(Info.substr(0, Colon), User)) return false;
        if (Colon != std::string::npos && !DecodeCredential(Info.substr(Colon + 1), Password)) return false;
    }
    if (HostPort.empty() || HostPort.front() == '[') return false;
    std::string Host = HostPort;
    if (const size_t Colon = HostPort.find(':'); Colon != std::string::npos) {
        Host = HostPort.substr(0, Colon);
        if (!ParsePort(HostPort.substr(Colon + 1), Port)) return false;
    }
    if (!UsableHost(Host)) return false;
    Out.Kind = Kind;
    Out.Host = Host;
    Out.Port = Port;
    Out.User = User;
    Out.Password = Password;
    return true;
}

bool ParseSystemProxy(const TSystemProxyTexts& Texts, TProxySettings& Out, uint8_t& Mode,
                      std::string* Source) {
    Out = TProxySettings{};
    Mode = ProxyKindNone;
    bool Found = EnvironmentProxy(Texts, Out, Source);
    if (!Found && !Texts.Desktop.empty()) {
        const TDesktopValues Values = DesktopValues(Texts.Desktop);
        Found = DesktopSocks(Values, Out) || DesktopHttp(Values, Out);
        if (Found && Source) *Source = "desktop";
    }
    if (!Found) {
        Out = TProxySettings{};
        return false;
    }
    Mode = Out.Kind;
    return true;
}

std::string BrowserProxyText(const TSystemProxyTexts& Texts) {
    TProxySettings S;
    if (!EnvironmentHttp(Texts, S, nullptr) &&
        (Texts.Desktop.empty() || !DesktopHttp(DesktopValues(Texts.Desktop), S)))
        return std::string();
    return S.Host + ":" + std::to_string(S.Port);
}

TSystemProxyTexts ReadSystemProxyTexts(bool WithDesktop) {
    TSystemProxyTexts Texts;
    Texts.AllProxy = EnvValue("all_proxy", "ALL_PROXY");
    Texts.HttpProxy = EnvValue("http_proxy", "HTTP_PROXY");
    if (WithDesktop) Texts.Desktop = ReadDesktopText();
    return Texts;
}

TSystemProxyTexts ReadSessionProxyTexts() {
    TSystemProxyTexts Texts = ReadSystemProxyTexts(false);
    TProxySettings Settings;
    uint8_t Mode = ProxyKindNone;
    if (!ParseSystemProxy(Texts, Settings, Mode)) Texts.Desktop = ReadDesktopText();
    return Texts;
}

bool ReadSystemProxy(TProxySettings& Out, uint8_t& Mode, std::string* Source) {
    return ParseSystemProxy(ReadSessionProxyTexts(), Out, Mode, Source);
}

std::string ReadBrowserProxyText() {
    TSystemProxyTexts Texts = ReadSystemProxyTexts(false);
    std::string Text = BrowserProxyText(Texts);
    if (!Text.empty()) return Text;
    Texts.Desktop = ReadDesktopText();
    return BrowserProxyText(Texts);
}

std::string DescribeProxy(const TProxySettings& Settings) {
    const char* Kind = Settings.Kind == ProxyKindSocks5    ? "SOCKS5"
                       : Settings.Kind == ProxyKindHttp    ? "HTTP"
                       : Settings.Kind == ProxyKindBrowser ? "browser HTTP"
                                                           : "none";
    if (Settings.Kind == ProxyKindNone) return Kind;
    std::string Text = Platform::Format("%s %s:%u", Kind, Settings.Host.c_str(), Settings.Port);
    if (!Settings.User.empty()) Text += " user " + Settings.User;
    if (!Settings.Password.empty()) Text += " with a password";
    return Text;
}

uint8_t UseSystemProxy(TNetwork& Network, TNetworkService& Service) {
    return UseSystemProxy(Network, Service, ReadSessionProxyTexts());
}

uint8_t UseSystemProxy(TNetwork& Network, TNetworkService& Service, const TSystemProxyTexts& Texts) {
    TProxySettings Settings;
    uint8_t Mode = ProxyKindNone;
    std::string Source;
    if (ParseSystemProxy(Texts, Settings, Mode, &Source)) {
        Network.SetProxySettings(Settings);
        WriteLog("Proxy of the session (" + Source + "): " + DescribeProxy(Settings));
    } else {
        WriteLog("Proxy of the session: none");
    }
    Service.ProxyMode = [Mode] { return Mode; };
    return Mode;
}

bool ReadProgramOutput(const std::vector<std::string>& Argv, uint32_t TimeoutMs, size_t MaxOutput,
                       std::string& Out) {
    Out.clear();
    if (Argv.empty()) return false;
    int Pipe[2];
    if (::pipe2(Pipe, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t Actions;
    posix_spawnattr_t Attr;
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
    posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Nothing else of this process reaches the child.
    posix_spawn_file_actions_addclosefrom_np(&Actions, STDERR_FILENO + 1);
    // A group of its own, so that a child that hangs goes with what it started.
    sigset_t None, Defaults;
    sigemptyset(&None);
    sigemptyset(&Defaults);
    sigaddset(&Defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&Attr, &None);
    posix_spawnattr_setsigdefault(&Attr, &Defaults);
    posix_spawnattr_setpgroup(&Attr, 0);
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> Args;
    for (const std::string& A : Argv)
        Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    pid_t Pid = 0;
    const int Rc = posix_spawnp(&Pid, Args[0], &Actions, &Attr, Args.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
    ::close(Pipe[1]);
    if (Rc != 0) {
        ::close(Pipe[0]);
        return false;
    }

    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    auto Left = [&] {
        const auto Ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
        return Ms > 0 ? static_cast<int>(Ms) : 0;
    };
    bool InTime = true;
    char Buffer[4096];
    for (;;) {
        pollfd P{Pipe[0], POLLIN, 0};
        const int Ready = ::poll(&P, 1, Left());
        if (Ready < 0 && errno == EINTR) continue;
        if (Ready == 0) InTime = false;
        if (Ready <= 0) break;
        const ssize_t N = ::read(Pipe[0], Buffer, sizeof Buffer);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) break;
        if (Out.size() < MaxOutput)
            Out.append(Buffer, std::min(static_cast<size_t>(N), MaxOutput - Out.size()));
    }
    ::close(Pipe[0]);

    int Status = 0;
    bool Ended = false;
    while (InTime) {
        const pid_t R = ::waitpid(Pid, &Status, WNOHANG);
        if (R == Pid || (R < 0 && errno != EINTR)) {
            Ended = R == Pid;
            break;
        }
        if (Left() == 0) {
            InTime = false;
            break;
        }
        ::poll(nullptr, 0, static_cast<int>(std::min<uint32_t>(ExitPollMs, static_cast<uint32_t>(Left()))));
    }
    if (!InTime) {
        ::kill(-Pid, SIGKILL);
        while (::waitpid(Pid, &Status, 0) < 0 && errno == EINTR) {
        }
        Out.clear();
        return false;
    }
    return Ended && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}
