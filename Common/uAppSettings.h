// The settings every program of the system reads at start: the secrets that
// the programs and the maker's servers share (database password, archive
// password, DES key and IV of the API texts) and the endpoints of the maker's
// servers. They live in one owner-only file, "Settings.ini" in the program
// data folder; a value missing there keeps its default. Endpoints may be
// overridden by LODRA_* environment variables, which win over the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uGlobalFunc.h"

constexpr const char* AppSettingsFileName = "Settings.ini";
constexpr const char* AppSettingsSecretsSection = "Secrets";
constexpr const char* AppSettingsEndpointsSection = "Endpoints";
constexpr const char* AppSettingsNetworkSection = "Network";
constexpr const char* AppSettingsPackagesSection = "Packages";
// What one game's package may unpack to at most (MiB), unless the settings file names another limit.
constexpr int64_t DefaultMaxUnpackedMiB = 4096;
constexpr int64_t MaxMaxUnpackedMiB = int64_t(1) << 24;
// What one address that has not shown its exchange's proof is served at most
// (KiB/s), unless the settings file names another rate.
constexpr int32_t DefaultUnprovenPeerRate = 256;
// The relay agent proxy's password unless the settings file names another.
constexpr const char* DefaultRelayAgentPassword = "vqtnzrm&(#(";
// The fixed text the install report's digest ends with, agreed with the install host.
constexpr const char* DefaultInstallDigestSalt = "Lx7Qe2Rm9T";

// An IPv4 address (network order) and a port, as "a.b.c.d:port".
struct TSettingsEndpoint {
    uint32_t IPv4 = 0;
    uint16_t Port = 0;
    bool Valid() const { return IPv4 != 0 && Port != 0; }
    bool operator==(const TSettingsEndpoint&) const = default;
};

// False (Endpoint untouched) unless Text is "a.b.c.d:port" with a port of 1..65535.
bool ParseSettingsEndpoint(const std::string& Text, TSettingsEndpoint& Endpoint);

struct TAppSettings {
    // [Secrets]: never logged.
    std::string DatabasePassword;  // "DatabasePassword"
    std::string ArchivePassword;   // "ArchivePassword"
    TDESBlock TextKey{};           // "TextKey", 16 hexadecimal digits
    TDESBlock TextIV{};            // "TextIV", 16 hexadecimal digits
    // The fixed relay agent proxy's password; an empty value turns the agent path off.
    std::string RelayAgentPassword; // "RelayAgentPassword"
    std::string InstallDigestSalt;  // "InstallDigestSalt"

    // [Endpoints]: no built-in values.
    std::string ApiHost;      // "ApiHost", LODRA_API_HOST: "http://host[:port]" without a final "/"
    std::string WebHost;      // "WebHost", LODRA_WEB_HOST
    std::string LogHost;      // "LogHost", LODRA_LOG_HOST
    std::string InstallHost;  // "InstallHost", LODRA_INSTALL_HOST
    std::string PayHost;      // "PayHost", LODRA_PAY_HOST: the pay pages' host
    std::string TrustedHosts; // "TrustedHosts", LODRA_TRUSTED_HOSTS: host:port, comma-separated
    std::string LoginHost;    // "LoginHost", LODRA_LOGIN_HOST
    std::string RelayAgentProxy;                  // "RelayAgentProxy", LODRA_RELAY_AGENT_PROXY
    TSettingsEndpoint AckServer;                  // "AckServer", LODRA_ACK_SERVER: a.b.c.d:port
    std::vector<TSettingsEndpoint> FallbackServers; // "FallbackServers", LODRA_FALLBACK_SERVERS: up to 8, comma-separated

    // [Network]
    // "UnprovenPeerRate": KiB/s that peers of one address get until they echo
    // the proof of their connect exchange (peers of the older format never do).
    int32_t UnprovenPeerRate = DefaultUnprovenPeerRate;

    // [Packages]
    // "MaxUnpackedMiB": a game's archive whose headers add up to more is not unpacked.
    int64_t MaxUnpackedMiB = DefaultMaxUnpackedMiB;

    // What a value that was given but could not be read said, one line each
    // (the value itself is not repeated: it may be a secret).
    std::vector<std::string> Problems;

    TAppSettings();
};

constexpr size_t MaxFallbackServers = 8;

// Reads the file (when it exists) over the defaults, then the environment
// over the endpoints. A file that others may read or write is made
// owner-only first (its secrets are shared with the maker's servers). A file
// that cannot be read leaves the defaults and says so in Problems.
TAppSettings LoadAppSettings(const std::string& FileName);
// Writes every value (temporary file, mode 0600, renamed over the old one).
bool SaveAppSettings(const std::string& FileName, const TAppSettings& Settings);
// "Settings.ini" in the program data folder.
std::string DefaultAppSettingsFile();

// A host of [Endpoints] and a path of it ("/api/..." or "api/...") joined by
// exactly one "/"; an empty host leaves the path as it is.
std::string JoinApiUrl(const std::string& Host, const std::string& PathAndQuery);

// The secrets become the process's: the archive password and the DES key and
// IV of the API texts. The database password goes to the database object.
void ApplyAppSecrets(const TAppSettings& Settings);
