#include "uAppSettings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Paths.h"
#include "Platform/Base/Text.h"
#include "uQXDbMgr.h"
#include "uUnrar.h"

static_assert(DefaultMaxUnpackedMiB == int64_t(DefaultUnrarMaxUnpackedMiB));

namespace {

constexpr mode_t OwnerOnly = 0600;
// A settings file is a few hundred bytes; anything far larger is not one.
constexpr off_t MaxSettingsFileSize = 1 << 20;

struct TEndpointKey {
    const char* Key;
    const char* Env;
    std::string TAppSettings::*Field;
};

const TEndpointKey EndpointKeys[] = {
    {"ApiHost", "LODRA_API_HOST", &TAppSettings::ApiHost},
    {"WebHost", "LODRA_WEB_HOST", &TAppSettings::WebHost},
    {"LogHost", "LODRA_LOG_HOST", &TAppSettings::LogHost},
    {"InstallHost", "LODRA_INSTALL_HOST", &TAppSettings::InstallHost},
    {"PayHost", "LODRA_PAY_HOST", &TAppSettings::PayHost},
    {"TrustedHosts", "LODRA_TRUSTED_HOSTS", &TAppSettings::TrustedHosts},
    {"LoginHost", "LODRA_LOGIN_HOST", &TAppSettings::LoginHost},
    {"RelayAgentProxy", "LODRA_RELAY_AGENT_PROXY", &TAppSettings::RelayAgentProxy},
};
constexpr const char* AckServerKey = "AckServer";
constexpr const char* AckServerEnv = "LODRA_ACK_SERVER";
constexpr const char* FallbackServersKey = "FallbackServers";
constexpr const char* FallbackServersEnv = "LODRA_FALLBACK_SERVERS";

// Hosts are joined with paths by one "/".
std::string WithoutFinalSlash(std::string Text) {
    while (!Text.empty() && Text.back() == '/')
        Text.pop_back();
    return Text;
}

bool ReadDesBlock(const std::string& Hex, TDESBlock& Block) {
    if (Hex.size() != 2 * DESBlockSize) return false;
    const std::string bytes = HexToStr(Hex);
    if (bytes.size() != DESBlockSize) return false;
    std::memcpy(Block.data(), bytes.data(), DESBlockSize);
    return true;
}

std::string DesBlockText(const TDESBlock& Block) {
    return StrToHex(std::string_view(reinterpret_cast<const char*>(Block.data()), Block.size()));
}

bool ParseEndpointList(const std::string& Text, std::vector<TSettingsEndpoint>& List) {
    std::vector<std::string> items;
    SplitString(Text, ",", items);
    std::vector<TSettingsEndpoint> result;
    for (const std::string& item : items) {
        if (Platform::Trim(item).empty()) continue;
        TSettingsEndpoint endpoint;
        if (!ParseSettingsEndpoint(item, endpoint) || result.size() == MaxFallbackServers) return false;
        result.push_back(endpoint);
    }
    List = std::move(result);
    return true;
}

std::string EndpointText(const TSettingsEndpoint& Endpoint) {
    if (!Endpoint.Valid()) return {};
    char ip[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = Endpoint.IPv4;
    inet_ntop(AF_INET, &addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(Endpoint.Port);
}

// The file's text; false when it does not exist. Owner-only is enforced on
// the open file itself, so no rename in between can trick the check.
bool ReadSettingsText(const std::string& FileName, std::string& Text, std::vector<std::string>& Problems) {
    const int fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT) Problems.push_back(FileName + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok) {
        Problems.push_back(FileName + ": not a regular file");
    } else if (st.st_uid != geteuid()) {
        Problems.push_back(FileName + ": not owned by this user; ignored");
        ok = false;
    } else if (st.st_size > MaxSettingsFileSize) {
        Problems.push_back(FileName + ": too large; ignored");
        ok = false;
    } else if ((st.st_mode & 077) != 0) {
        if (fchmod(fd, OwnerOnly) == 0)
            Problems.push_back(FileName + ": others could read it; it is owner-only now");
        else
            Problems.push_back(FileName + ": others can read it and it cannot be made owner-only");
    }
    if (ok) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                Problems.push_back(FileName + ": " + std::strerror(errno));
                ok = false;
                break;
            }
            if (got == 0) break;
            Text.append(buffer, static_cast<size_t>(got));
            if (static_cast<off_t>(Text.size()) > MaxSettingsFileSize) {
                Problems.push_back(FileName + ": too large; ignored");
                ok = false;
                break;
            }
        }
    }
    close(fd);
    if (!ok) Text.clear();
    return ok;
}

} // namespace

bool ParseSettingsEndpoint(const std::string& Text, TSettingsEndpoint& Endpoint) {
    const std::string text = Platform::Trim(Text);
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    in_addr addr{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr) != 1 || addr.s_addr == 0) return false;
    const std::string portText = text.substr(colon + 1);
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) return false;
    const long port = std::strtol(portText.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return false;
    Endpoint.IPv4 = addr.s_addr;
    Endpoint.Port = static_cast<uint16_t>(port);
    return true;
}

TAppSettings::TAppSettings()
    : DatabasePassword(QXDefaultDbPassword), ArchivePassword(DefaultUnrarPassword),
      TextKey(DefaultTextEncryptionKey), TextIV(DefaultTextEncryptionIV),
      RelayAgentPassword(DefaultRelayAgentPassword), InstallDigestSalt(DefaultInstallDigestSalt) {}

TAppSettings LoadAppSettings(const std::string& FileName) {
    TAppSettings s;
    std::string text;
    Platform::TIniContent ini;
    if (ReadSettingsText(FileName, text, s.Problems)) ini.Parse(text);
    auto fileValue = [&](const char* Section, const char* Key, std::string& Value) {
        const std::string* found = ini.Find(Section, Key);
        if (!found) return false;
        Value = Platform::Trim(*found);
        return true;
    };

    std::string value;
    if (fileValue(AppSettingsSecretsSection, "DatabasePassword", value) && !value.empty())
        s.DatabasePassword = value;
    if (fileValue(AppSettingsSecretsSection, "ArchivePassword", value) && !value.empty()) s.ArchivePassword = value;
    // Given but empty switches the relay agent path off.
    if (fileValue(AppSettingsSecretsSection, "RelayAgentPassword", value)) s.RelayAgentPassword = value;
    if (fileValue(AppSettingsSecretsSection, "InstallDigestSalt", value) && !value.empty())
        s.InstallDigestSalt = value;
    if (fileValue(AppSettingsSecretsSection, "TextKey", value) && !ReadDesBlock(value, s.TextKey))
        s.Problems.push_back("TextKey is not 16 hexadecimal digits; the default is used");
    if (fileValue(AppSettingsSecretsSection, "TextIV", value) && !ReadDesBlock(value, s.TextIV))
        s.Problems.push_back("TextIV is not 16 hexadecimal digits; the default is used");

    for (const TEndpointKey& key : EndpointKeys) {
        if (fileValue(AppSettingsEndpointsSection, key.Key, value)) s.*key.Field = value;
        if (const char* env = std::getenv(key.Env); env && *env) s.*key.Field = Platform::Trim(env);
    }
    for (std::string* host : {&s.ApiHost, &s.WebHost, &s.LogHost, &s.InstallHost, &s.PayHost})
        *host = WithoutFinalSlash(*host);

    auto endpoint = [&](const std::string& Text, const char* Name) {
        if (Text.empty()) {
            s.AckServer = {};
        } else if (!ParseSettingsEndpoint(Text, s.AckServer)) {
            s.Problems.push_back(std::string(Name) + " is not a.b.c.d:port: " + Text);
        }
    };
    if (fileValue(AppSettingsEndpointsSection, AckServerKey, value)) endpoint(value, AckServerKey);
    if (const char* env = std::getenv(AckServerEnv); env && *env) endpoint(env, AckServerEnv);

    auto list = [&](const std::string& Text, const char* Name) {
        if (!ParseEndpointList(Text, s.FallbackServers))
            s.Problems.push_back(std::string(Name) + " is not a list of up to 8 a.b.c.d:port: " + Text);
    };
    if (fileValue(AppSettingsEndpointsSection, FallbackServersKey, value)) list(value, FallbackServersKey);
    if (const char* env = std::getenv(FallbackServersEnv); env && *env) list(env, FallbackServersEnv);

    // A whole number of Min to Max; anything else keeps the default and says so.
    auto whole = [&](const char* Section, const char* Key, long long Min, long long Max, const char* What,
                     auto& Field) {
        if (!fileValue(Section, Key, value)) return;
        char* end = nullptr;
        errno = 0;
        const long long number = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || number < Min || number > Max)
            s.Problems.push_back(std::string(Key) + " is not " + What + " of " + std::to_string(Min) + " to " +
                                 std::to_string(Max) + "; the default is used");
        else
            Field = static_cast<std::remove_reference_t<decltype(Field)>>(number);
    };
    whole(AppSettingsNetworkSection, "UnprovenPeerRate", 1, 1048576, "a rate (KiB/s)", s.UnprovenPeerRate);
    whole(AppSettingsPackagesSection, "MaxUnpackedMiB", 1, MaxMaxUnpackedMiB, "a size (MiB)", s.MaxUnpackedMiB);
    return s;
}

bool SaveAppSettings(const std::string& FileName, const TAppSettings& Settings) {
    Platform::TIniContent ini;
    ini.Set(AppSettingsSecretsSection, "DatabasePassword", Settings.DatabasePassword);
    ini.Set(AppSettingsSecretsSection, "ArchivePassword", Settings.ArchivePassword);
    ini.Set(AppSettingsSecretsSection, "RelayAgentPassword", Settings.RelayAgentPassword);
    ini.Set(AppSettingsSecretsSection, "InstallDigestSalt", Settings.InstallDigestSalt);
    ini.Set(AppSettingsSecretsSection, "TextKey", DesBlockText(Settings.TextKey));
    ini.Set(AppSettingsSecretsSection, "TextIV", DesBlockText(Settings.TextIV));
    for (const TEndpointKey& key : EndpointKeys)
        ini.Set(AppSettingsEndpointsSection, key.Key, Settings.*key.Field);
    ini.Set(AppSettingsEndpointsSection, AckServerKey, EndpointText(Settings.AckServer));
    std::string list;
    for (const TSettingsEndpoint& e : Settings.FallbackServers)
        list += (list.empty() ? "" : ",") + EndpointText(e);
    ini.Set(AppSettingsEndpointsSection, FallbackServersKey, list);
    ini.Set(AppSettingsNetworkSection, "UnprovenPeerRate", std::to_string(Settings.UnprovenPeerRate));
    ini.Set(AppSettingsPackagesSection, "MaxUnpackedMiB", std::to_string(Settings.MaxUnpackedMiB));

    return Platform::WriteFileAtomic(FileName, ini.Text(), OwnerOnly);
}

std::string DefaultAppSettingsFile() {
    return Platform::ProgramDataDir() + AppSettingsFileName;
}

std::string JoinApiUrl(const std::string& Host, const std::string& PathAndQuery) {
    if (Host.empty()) return PathAndQuery;
    const bool hostSlash = Host.back() == '/';
    const bool pathSlash = !PathAndQuery.empty() && PathAndQuery.front() == '/';
    if (hostSlash && pathSlash) return Host + PathAndQuery.substr(1);
    if (!hostSlash && !pathSlash) return Host + "/" + PathAndQuery;
    return Host + PathAndQuery;
}

void ApplyAppSecrets(const TAppSettings& Settings) {
    SetUnrarPassword(Settings.ArchivePassword);
    SetTextEncryptionKey(Settings.TextKey, Settings.TextIV);
}
