// TProtocolManager builds and reads the requests that the sign-in and the
// relay send to the servers: login (command 1), logout (2), keep-alive (11),
// the address update (54) and the spare-relay query (57). It keeps no state
// between calls; what goes into a login is the user manager's business.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uNetPacket.h"

class TNetwork;
class TServerHelper;

constexpr uint16_t CmdLogin = 1;
constexpr uint16_t CmdLogout = 2;
constexpr uint16_t CmdKeepAlive = 11;
constexpr uint16_t CmdNatProbe = 49;
constexpr uint16_t CmdNatAnswer = 15;
constexpr uint16_t CmdUpdateIP = 54;
constexpr uint16_t CmdSpareRelays = 57;
// The group server that commands 54 and 57 go to is command 43's.
constexpr uint16_t CmdIPServer = 43;

constexpr uint16_t LoginReplyWord = 1;
constexpr uint16_t LoginStatusSuccess = 144;
constexpr uint16_t LoginStatusFailure = 145;
constexpr uint16_t LoginStatusMissing = 146;
constexpr int32_t LoginResultNoReply = 150;
constexpr uint16_t SpareRelaysNone = 145;

// Login kinds: by the remembered id, by name, by id after a name login, temporary.
constexpr uint8_t LoginKindRemembered = 0;
constexpr uint8_t LoginKindByName = 1;
constexpr uint8_t LoginKindByID = 2;
constexpr uint8_t LoginKindMachine = 3;

constexpr int32_t LoginStreamSize = 16384;
constexpr int32_t LoginReplySize = 16384;
constexpr uint32_t LoginTimeoutMs = 2500;
constexpr uint32_t LoginPortMoveTimeoutMs = 5000;
constexpr uint32_t KeepAliveTimeoutMs = 3000;
constexpr int KeepAliveTries = 2;
constexpr int32_t KeepAliveReplySize = 65536;
constexpr int32_t KeepAliveRequestSize = 33;
constexpr int32_t LogoutReplySize = 32768;
constexpr int LogoutTries = 3;
constexpr uint32_t SpareRelaysTimeoutMs = 5000;
constexpr int32_t SpareRelaysReplySize = 32768;
constexpr int32_t NatProbeFinalOffset = 9;
constexpr uint8_t NatProbeFinal = 255;
constexpr int32_t NatAnswerSize = 12;
// Route keys of a login without a user id.
constexpr uint32_t MachineRouteKeyBase = 100;

using TDigest16 = std::array<uint8_t, 16>;

struct TLoginRequest {
    int32_t UserID = 0;
    uint32_t LocalIP = 0; // network order
    uint16_t LocalPort = 0;
    uint8_t NatType = 0;
    uint8_t LoginKind = LoginKindRemembered;
    std::array<uint8_t, 6> Mac{};
    uint16_t ClientVersion = 6400;
    TDigest16 PasswordDigest{};
    std::string AccountName;
    TDigest16 MachineDigest{};
    // Stays here: never on the wire, never in a log.
    std::string Password;
    uint16_t Channel = 0;
};

// The values of a successful login reply, in wire order.
struct TLoginResponse {
    int32_t ReplyLength = 0;
    int32_t Result = LoginResultNoReply;
    int32_t UserID = 0;
    uint32_t LoginKey = 0;
    uint32_t PublicIP = 0; // network order
    uint32_t ServerTime = 0;
    uint32_t Value5 = 0;
    uint16_t PublicPort = 0;
    uint8_t Flags = 0; // bit 4: the zone flag
    uint8_t Temporary = 0;
    uint8_t Value9 = 0;
    uint8_t Value10 = 5;
    uint8_t Value11 = 3;
    uint8_t Value12 = 100;
    uint8_t Value13 = 25;
    uint8_t Value14 = 1;
    uint16_t Value15 = 0;
    uint32_t Value16 = 0;
    TDigest16 Value17{};
    uint32_t Value18 = 0;
    uint8_t Value19 = 0;
    uint8_t Value20 = 0;
    std::string UserName;
    std::string NickName;
    std::string Message;
    uint32_t Value24 = 0;
    uint16_t Value25 = 0;
    uint32_t Value26 = 0;
    std::string Text27;
    std::string Text28;
    bool PortChanged = false;
};

struct TKeepLiveResponse {
    int32_t ReplyLength = 0;
    uint32_t Value1 = 0;
    uint32_t Value2 = 0;
    uint16_t Value3 = 0;
    std::string Text;
    uint32_t Value5 = 0;
};

struct TGetWNetIPRequest {
    uint16_t Word = 0;
    uint32_t DWord = 0;
    std::vector<uint8_t> Wanted; // one byte per wanted relay
};

struct TRelayAddress {
    uint32_t IP = 0;
    uint16_t Port = 0;
};

struct TGetWNetIPResponse {
    int32_t ReplyLength = 0;
    uint16_t Status = 0;
    std::vector<TRelayAddress> Relays;
};

// --- Wire forms -------------------------------------------------------------------------

// The 16-byte MD5 of the program's adapter MAC and volume: 100 or 101.
uint32_t MachineRouteKey(const std::array<uint8_t, 6>& Mac, uint32_t VolumeSerial);
// Four bytes of the file system that holds the program, the same from run to run.
uint32_t ProgramVolumeSerial();
// The route key of a login request.
uint64_t LoginRouteKey(const TLoginRequest& Request);

std::vector<uint8_t> BuildLoginRequest(const TLoginRequest& Request);
// Reads a login reply into Response (Result and the values).
void ParseLoginReply(const uint8_t* Data, int32_t Len, TLoginResponse& Response);
std::vector<uint8_t> BuildLogoutRequest(int32_t UserID, uint32_t LoginKey, uint32_t LocalIP,
                                        uint16_t LocalPort, uint8_t NatType);
std::vector<uint8_t> BuildKeepAliveRequest(int32_t UserID, uint8_t NatType, uint32_t LoginKey);
// The values; the NAT byte after them (0 when missing) in NatByte.
void ParseKeepAliveReply(const uint8_t* Data, int32_t Len, TKeepLiveResponse& Response, uint8_t& NatByte);
std::vector<uint8_t> BuildUpdateIPRequest(int32_t UserID, uint16_t PublicPort, bool Lost,
                                          uint32_t ServerTime);
std::vector<uint8_t> BuildSpareRelaysRequest(const TGetWNetIPRequest& Request);
void ParseSpareRelaysReply(const uint8_t* Data, int32_t Len, size_t Wanted, TGetWNetIPResponse& Response);

// --- TProtocolManager -------------------------------------------------------------------

class TProtocolManager {
public:
    TProtocolManager(TNetwork* ANetwork, TServerHelper* AServerHelper);

    TNetwork* Network() const { return FNetwork; }
    TServerHelper* ServerHelper() const { return FServerHelper; }

    void SendLoginRequest(const TLoginRequest& Request, TLoginResponse& Response);
    bool SendLogout(int32_t UserID, uint32_t LoginKey, uint32_t LocalIP, uint16_t LocalPort, uint8_t NatType,
                    uint32_t Timeout, uint16_t& Result);
    void SendLoginKeepAlive(int32_t UserID, uint8_t NatType, uint32_t LoginKey, TKeepLiveResponse& Response);
    // Command 54. Until a login answer has given the public port (it is 0),
    // the report is held back and goes out at PublicAddressKnown: a report
    // with port 0 would tell the server a wrong address.
    void UpdateIPToIPServer(bool Lost);
    // The network has the public address of the login answer now.
    void PublicAddressKnown();
    void QuerySpareRelays(const TGetWNetIPRequest& Request, TGetWNetIPResponse& Response);

    // Whether the application runs (the keep-alive's NAT byte counts only then).
    std::function<bool()> IsApplicationRunning;

private:
    void SendUpdateIP(bool Lost);

    TNetwork* FNetwork;
    TServerHelper* FServerHelper;
    // A held-back report: PendingReport, with PendingLost when its lost flag is set.
    static constexpr uint8_t PendingReport = 1;
    static constexpr uint8_t PendingLost = 2;
    std::atomic<uint8_t> FPendingUpdate{0};
};

// The process-wide instance, made by the application object.
TProtocolManager* ProtocolManager();
void SetProtocolManager(TProtocolManager* Manager);
