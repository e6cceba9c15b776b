#include "uProtocolManager.h"

#include <atomic>
#include <cstring>
#include <random>
#include <sys/statfs.h>

#include "Platform/Base/Paths.h"
#include "Platform/Base/Thread.h"
#include "QXCmdStream.h"
#include "QXEncrypt.h"
#include "uNetwork.h"
#include "uQXLog.h"
#include "uServerHelper.h"

namespace {

std::atomic<TProtocolManager*> gProtocolManager{nullptr};

constexpr uint8_t KindCodes[4] = {3, 0, 2, 4};
constexpr uint16_t LoginPortStep1 = 9000;
constexpr uint16_t LoginPortBase2 = 100;
constexpr uint32_t LoginPortRange2 = 500;
constexpr uint16_t LoginPortBase3 = 1000;
constexpr uint32_t LoginPortRange3 = 20000;

uint32_t RandomPortOffset(uint32_t Range) {
    static thread_local std::mt19937 Generator{std::random_device{}()};
    return std::uniform_int_distribution<uint32_t>(0, Range - 1)(Generator);
}

std::vector<uint8_t> Finish(std::vector<uint8_t>& Buffer, const TCmdStream& S) {
    Buffer.resize(static_cast<size_t>(S.Size));
    return std::move(Buffer);
}

} // namespace

TProtocolManager* ProtocolManager() {
    return gProtocolManager.load();
}

void SetProtocolManager(TProtocolManager* Manager) {
    gProtocolManager = Manager;
}

uint32_t MachineRouteKey(const std::array<uint8_t, 6>& Mac, uint32_t VolumeSerial) {
    uint8_t Bytes[10];
    std::memcpy(Bytes, Mac.data(), 6);
    std::memcpy(Bytes + 6, &VolumeSerial, 4);
    return MachineRouteKeyBase + (CalcCrc32(Bytes, sizeof Bytes) & 1);
}

uint32_t ProgramVolumeSerial() {
    struct statfs Fs {};
    if (::statfs(Platform::ProgramDir().c_str(), &Fs) != 0) return 0;
    uint32_t Words[2];
    static_assert(sizeof Fs.f_fsid == sizeof Words);
    std::memcpy(Words, &Fs.f_fsid, sizeof Words);
    return Words[0] ^ Words[1];
}

uint64_t LoginRouteKey(const TLoginRequest& Request) {
    switch (Request.LoginKind) {
    case LoginKindRemembered:
        if (Request.UserID > 0) return static_cast<uint64_t>(Request.UserID);
        return MachineRouteKey(Request.Mac, ProgramVolumeSerial());
    case LoginKindByID:
        return static_cast<uint64_t>(static_cast<uint32_t>(Request.UserID));
    case LoginKindMachine: {
        uint64_t Sum = 0;
        for (uint8_t B : Request.MachineDigest)
            Sum += B;
        return Sum;
    }
    default:
        return 0;
    }
}

std::vector<uint8_t> BuildLoginRequest(const TLoginRequest& R) {
    std::vector<uint8_t> B(LoginStreamSize);
    TCmdStream S;
    S.AttachWrite(B.data(), static_cast<int32_t>(B.size()));
    S.WriteWord(CmdLogin);
    S.WriteDWord(R.LoginKind == LoginKindByName ? 0 : static_cast<uint32_t>(R.UserID));
    S.WriteDWord(R.LocalIP);
    S.WriteWord(R.LocalPort);
    S.WriteByte(R.NatType);
    S.WriteByte(0);
    S.WriteByte(KindCodes[R.LoginKind & 3]);
    S.WriteBytes(R.Mac.data(), 6);
    S.WriteWord(R.ClientVersion);
    S.WriteWord(0);
    S.WriteBytes(R.PasswordDigest.data(), 16);
    S.WriteShortStr(R.LoginKind == LoginKindByName ? R.AccountName : std::string());
    const TDigest16 NoDigest{};
    S.WriteBytes(R.LoginKind == LoginKindMachine ? R.MachineDigest.data() : NoDigest.data(), 16);
    S.WriteWord(R.Channel);
    return Finish(B, S);
}

void ParseLoginReply(const uint8_t* Data, int32_t Len, TLoginResponse& R) {
    TCmdStream S;
    S.AttachRead(Data, Len);
    if (S.ReadWord() != LoginReplyWord) {
        R.Result = 1;
        return;
    }
    const uint16_t Status = S.ReadWord(LoginStatusMissing);
    if (Status == LoginStatusFailure) {
        R.Result = S.ReadWord(65535);
        return;
    }
    if (Status != LoginStatusSuccess) {
        R.Result = Status == 0 ? 1 : Status;
        return;
    }
    R.UserID = static_cast<int32_t>(S.ReadDWord());
    R.LoginKey = S.ReadDWord();
    R.PublicIP = S.ReadDWord();
    R.ServerTime = S.ReadDWord();
    R.Value5 = S.ReadDWord();
    R.PublicPort = S.ReadWord();
    R.Flags = S.ReadByte();
    R.Temporary = S.ReadByte();
    R.Value9 = S.ReadByte();
    R.Value10 = S.ReadByte(5);
    R.Value11 = S.ReadByte(3);
    R.Value12 = S.ReadByte(100);
    R.Value13 = S.ReadByte(25);
    R.Value14 = S.ReadByte(1);
    R.Value15 = S.ReadWord();
    R.Value16 = S.ReadDWord();
    if (!S.ReadBytes(R.Value17.data(), 16)) R.Value17 = {};
    R.Value18 = S.ReadDWord();
    R.Value19 = S.ReadByte();
    R.Value20 = S.ReadByte();
    R.UserName = S.ReadShortStr();
    R.NickName = S.ReadShortStr();
    R.Message = S.ReadLongStr();
    R.Value24 = S.ReadDWord();
    R.Value25 = S.ReadWord();
    R.Value26 = S.ReadDWord();
    R.Text27 = S.ReadShortStr();
    R.Text28 = S.ReadLongStr();
    R.Result = 0;
}

std::vector<uint8_t> BuildLogoutRequest(int32_t UserID, uint32_t LoginKey, uint32_t LocalIP,
                                        uint16_t LocalPort, uint8_t NatType) {
    std::vector<uint8_t> B(64);
    TCmdStream S;
    S.AttachWrite(B.data(), static_cast<int32_t>(B.size()));
    S.WriteWord(CmdLogout);
    S.WriteDWord(static_cast<uint32_t>(UserID));
    S.WriteDWord(LoginKey);
    S.WriteDWord(LocalIP);
    S.WriteWord(LocalPort);
    S.WriteByte(NatType);
    S.WriteByte(0);
    return Finish(B, S);
}

std::vector<uint8_t> BuildKeepAliveRequest(int32_t UserID, uint8_t NatType, uint32_t LoginKey) {
    std::vector<uint8_t> B(KeepAliveRequestSize);
    TCmdStream S;
    S.AttachWrite(B.data(), static_cast<int32_t>(B.size()));
    S.WriteWord(CmdKeepAlive);
    S.WriteDWord(static_cast<uint32_t>(UserID));
    S.WriteByte(1);
    S.WriteByte(1);
    S.WriteByte(NatType);
    S.WriteWord(static_cast<uint16_t>(ClientProtocolVersion));
    S.WriteWord(0);
    S.WriteWord(0);
    S.WriteDWord(LoginKey);
    S.WriteWord(0);
    const uint8_t Zeros[8] = {};
    S.WriteBytes(Zeros, sizeof Zeros);
    S.WriteWord(0);
    S.WriteWord(0);
    return Finish(B, S);
}

void ParseKeepAliveReply(const uint8_t* Data, int32_t Len, TKeepLiveResponse& R, uint8_t& NatByte) {
    TCmdStream S;
    S.AttachRead(Data, Len);
    R.Value1 = S.ReadDWord();
    R.Value2 = S.ReadDWord();
    R.Value3 = S.ReadWord();
    R.Text = S.ReadLongStr();
    R.Value5 = S.ReadDWord();
    NatByte = S.ReadByte();
}

std::vector<uint8_t> BuildUpdateIPRequest(int32_t UserID, uint16_t PublicPort, bool Lost,
                                          uint32_t ServerTime) {
    std::vector<uint8_t> B(32);
    TCmdStream S;
    S.AttachWrite(B.data(), static_cast<int32_t>(B.size()));
    S.WriteWord(CmdUpdateIP);
    S.WriteWord(static_cast<uint16_t>(ClientProtocolVersion));
    S.WriteDWord(static_cast<uint32_t>(UserID));
    S.WriteWord(PublicPort);
    S.WriteByte(Lost ? 1 : 0);
    S.WriteDWord(ServerTime);
    return Finish(B, S);
}

std::vector<uint8_t> BuildSpareRelaysRequest(const TGetWNetIPRequest& R) {
    std::vector<uint8_t> B(8 + R.Wanted.size());
    TCmdStream S;
    S.AttachWrite(B.data(), static_cast<int32_t>(B.size()));
    S.WriteWord(CmdSpareRelays);
    S.WriteWord(R.Word);
    S.WriteDWord(R.DWord);
    if (!R.Wanted.empty()) S.WriteBytes(R.Wanted.data(), static_cast<int32_t>(R.Wanted.size()));
    return Finish(B, S);
}

void ParseSpareRelaysReply(const uint8_t* Data, int32_t Len, size_t Wanted, TGetWNetIPResponse& R) {
    R.Relays.clear();
    if (Len <= 1) return;
    TCmdStream S;
    S.AttachRead(Data, Len);
    R.Status = S.ReadWord();
    if (R.Status == SpareRelaysNone) return;
    while (R.Relays.size() < Wanted && S.Position + 6 <= S.Size) {
        TRelayAddress A;
        A.IP = S.ReadDWord();
        A.Port = S.ReadWord();
        R.Relays.push_back(A);
    }
}

// --- TProtocolManager -------------------------------------------------------------------

TProtocolManager::TProtocolManager(TNetwork* ANetwork, TServerHelper* AServerHelper)
    : FNetwork(ANetwork), FServerHelper(AServerHelper) {}

void TProtocolManager::SendLoginRequest(const TLoginRequest& Request, TLoginResponse& Response) {
    Response = TLoginResponse();
    if (!FNetwork || !FServerHelper) return;
    TLoginRequest R = Request;
    bool PortChanged = false;
    for (int Round = 0; Round < 2; ++Round) {
        const std::vector<uint8_t> Data = BuildLoginRequest(R);
        const uint64_t Key = LoginRouteKey(R);
        std::vector<uint8_t> Reply(LoginReplySize);
        int32_t ReplyLen = LoginReplySize;
        uint16_t Port = 0;
        uint32_t IP = 0;
        FServerHelper->GetRoute(Key, CmdLogin, Port, IP);
        const uint32_t UsedIP = IP;
        bool Got = FNetwork->SendRequestWithFallback(Key, CmdLogin, LoginTimeoutMs, ReplyLen, Reply.data(),
                                                     static_cast<int32_t>(Data.size()), Data.data()) &&
                   ReplyLen > 0;
        if (!Got) {
            if (IP != 0) FServerHelper->ReportFailure(IP);
            if (FServerHelper->GetRoute(Key, CmdLogin, Port, IP)) {
                ReplyLen = LoginReplySize;
                Got = FNetwork->Request3(IP, Port, LoginTimeoutMs, 1, 0, 0, ReplyLen, Reply.data(),
                                         static_cast<int32_t>(Data.size()), Data.data()) &&
                      ReplyLen > 0;
            }
        }
        // The port may be the trouble: three more tries, each from another one.
        const uint16_t Moves[3] = {LoginPortStep1,
                                   static_cast<uint16_t>(LoginPortBase2 + RandomPortOffset(LoginPortRange2)),
                                   static_cast<uint16_t>(LoginPortBase3 + RandomPortOffset(LoginPortRange3))};
        for (int Move = 0; !Got && Move < 3; ++Move) {
            PortChanged = true;
            FNetwork->SetLocalPort(Moves[Move]);
            if (!FServerHelper->GetRoute(Key, CmdLogin, Port, IP)) continue;
            ReplyLen = LoginReplySize;
            Got = FNetwork->Request3(IP, Port, LoginPortMoveTimeoutMs, 1, 0, 0, ReplyLen, Reply.data(),
                                     static_cast<int32_t>(Data.size()), Data.data()) &&
                  ReplyLen > 0;
        }
        Response.PortChanged = PortChanged;
        if (!Got) {
            Response.ReplyLength = 0;
            Response.Result = LoginResultNoReply;
            return;
        }
        ParseLoginReply(Reply.data(), ReplyLen, Response);
        Response.ReplyLength = ReplyLen;
        Response.PortChanged = PortChanged;
        if (Response.Result != 0 || R.LoginKind != LoginKindByName || Round > 0) return;
        // A name login answered by a server that does not keep the account:
        // once more by id, to the server of the id.
        uint16_t IdPort = 0;
        uint32_t IdIP = 0;
        if (!FServerHelper->GetRoute(static_cast<uint32_t>(Response.UserID), CmdLogin, IdPort, IdIP) ||
            IdIP == UsedIP)
            return;
        R.LoginKind = LoginKindByID;
        R.UserID = Response.UserID;
    }
}

bool TProtocolManager::SendLogout(int32_t UserID, uint32_t LoginKey, uint32_t LocalIP, uint16_t LocalPort,
                                  uint8_t NatType, uint32_t Timeout, uint16_t& Result) {
    Result = 0;
    if (!FNetwork || !FServerHelper) return false;
    uint16_t Port = 0;
    uint32_t IP = 0;
    if (!FServerHelper->GetRoute(static_cast<uint32_t>(UserID), CmdLogout, Port, IP)) return false;
    const std::vector<uint8_t> Data = BuildLogoutRequest(UserID, LoginKey, LocalIP, LocalPort, NatType);
    std::vector<uint8_t> Reply(LogoutReplySize);
    int32_t ReplyLen = LogoutReplySize;
    if (!FNetwork->Request3(IP, Port, Timeout, LogoutTries, 0, 0, ReplyLen, Reply.data(),
                            static_cast<int32_t>(Data.size()), Data.data()) ||
        ReplyLen != 2)
        return false;
    std::memcpy(&Result, Reply.data(), 2);
    return true;
}

void TProtocolManager::SendLoginKeepAlive(int32_t UserID, uint8_t NatType, uint32_t LoginKey,
                                          TKeepLiveResponse& Response) {
    Response = TKeepLiveResponse();
    if (!FNetwork || !FServerHelper) return;
    uint16_t Port = 0;
    uint32_t IP = 0;
    if (!FServerHelper->GetRoute(static_cast<uint32_t>(UserID), CmdKeepAlive, Port, IP)) return;
    const std::vector<uint8_t> Data = BuildKeepAliveRequest(UserID, NatType, LoginKey);
    std::vector<uint8_t> Reply(KeepAliveReplySize);
    int32_t ReplyLen = 0;
    for (int Try = 0; Try < KeepAliveTries && ReplyLen <= 0; ++Try) {
        ReplyLen = KeepAliveReplySize;
        if (!FNetwork->Request2(IP, Port, KeepAliveTimeoutMs, 1, 0, 0, ReplyLen, Reply.data(),
                                static_cast<int32_t>(Data.size()), Data.data()))
            ReplyLen = 0;
    }
    if (ReplyLen <= 9) return;
    uint8_t Nat = 0;
    ParseKeepAliveReply(Reply.data(), ReplyLen, Response, Nat);
    Response.ReplyLength = ReplyLen;
    const bool Running = !IsApplicationRunning || IsApplicationRunning();
    if (Nat != 0 && Running) {
        const uint8_t Old = FNetwork->GetNatType();
        const uint8_t New = static_cast<uint8_t>(Nat - 1);
        if (Old != New) WriteLogFmt("NATType Changed: %d -> %d", Old, New);
        FNetwork->SetNatType(New);
    }
}

void TProtocolManager::UpdateIPToIPServer(bool Lost) {
    if (!FNetwork || !FServerHelper) return;
    if (FNetwork->GetNatType() >= FirstUnreachableNatType) return;
    if (FNetwork->GetPublicPort() == 0) {
        FPendingUpdate.fetch_or(static_cast<uint8_t>(PendingReport | (Lost ? PendingLost : 0)));
        WriteLog("UpdateIPToIPServer: held until the login gives the public port");
        // The port may have come meanwhile, after PublicAddressKnown looked.
        if (FNetwork->GetPublicPort() == 0) return;
        const uint8_t Pending = FPendingUpdate.exchange(0);
        if (Pending == 0) return;
        Lost = (Pending & PendingLost) != 0;
    }
    SendUpdateIP(Lost);
}

void TProtocolManager::PublicAddressKnown() {
    if (!FNetwork || FNetwork->GetPublicPort() == 0) return;
    const uint8_t Pending = FPendingUpdate.exchange(0);
    if (Pending != 0 && FNetwork->GetNatType() < FirstUnreachableNatType)
        SendUpdateIP((Pending & PendingLost) != 0);
}

void TProtocolManager::SendUpdateIP(bool Lost) {
    const int32_t Own = FNetwork->GetUserID();
    uint16_t Port = 0;
    uint32_t IP = 0;
    if (!FServerHelper->GetRoute(static_cast<uint32_t>(Own), CmdIPServer, Port, IP)) return;
    const std::vector<uint8_t> Data =
        BuildUpdateIPRequest(Own, FNetwork->GetPublicPort(), Lost, FServerHelper->GetServerTime());
    WriteLogFmt("UpdateIPToIPServer: AClost = %s", Lost ? "True" : "False");
    for (int Time = 0; Time < (Lost ? 2 : 1); ++Time) {
        if (Time > 0) Platform::Sleep(1);
        FNetwork->Send2(IP, Port, 0, 0, static_cast<int32_t>(Data.size()), Data.data());
    }
}

void TProtocolManager::QuerySpareRelays(const TGetWNetIPRequest& Request, TGetWNetIPResponse& Response) {
    Response = TGetWNetIPResponse();
    if (!FNetwork || !FServerHelper) return;
    uint16_t Port = 0;
    uint32_t IP = 0;
    if (!FServerHelper->GetRoute(static_cast<uint32_t>(FNetwork->GetUserID()), CmdIPServer, Port, IP)) return;
    const std::vector<uint8_t> Data = BuildSpareRelaysRequest(Request);
    std::vector<uint8_t> Reply(SpareRelaysReplySize);
    int32_t ReplyLen = SpareRelaysReplySize;
    if (!FNetwork->Request2(IP, Port, SpareRelaysTimeoutMs, 1, 0, 0, ReplyLen, Reply.data(),
                            static_cast<int32_t>(Data.size()), Data.data()))
        ReplyLen = 0;
    Response.ReplyLength = ReplyLen;
    ParseSpareRelaysReply(Reply.data(), ReplyLen, Request.Wanted.size(), Response);
}
