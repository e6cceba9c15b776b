// The network sign-in on a fake host: the login history and its temporary
// account rules, the login, failure and logout flows, the busy state that
// keeps a second step out, and the keep-alive intervals on the fake clock
// (also where the tick count wraps).
#include "uUserManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/IniFiles.h"
#include "Platform/Base/Tick.h"
#include "QXCmdStream.h"
#include "support/Waiting.h"
#include "uGlobalFunc.h"
#include "uNetwork.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t Now = 700000000; // server seconds
const char* const Macs = "AA-BB-CC-DD-EE-01, AA-BB-CC-DD-EE-02";
constexpr int32_t TempID = 500001;

TLoginAccount Account(int32_t ID, const std::string& Name, bool Auto, const std::string& Password) {
    TLoginAccount A;
    A.UserID = ID;
    A.UserName = Name;
    A.AutoLogin = Auto;
    A.Password = Password;
    return A;
}

// Everything the user manager asks of the client, recorded in order.
class TFakeHost : public IUserManagerHost {
public:
    std::atomic<uint8_t> App{1};
    std::atomic<bool> Nat{true};
    std::atomic<bool> Usable{true};
    std::atomic<uint8_t> NatTypeValue{ntNC};
    // The login answer for a request; the default signs everybody in.
    std::function<void(const TLoginRequest&, TLoginResponse&)> Answer = [](const TLoginRequest& R,
                                                                           TLoginResponse& A) {
        A.ReplyLength = 100;
        A.Result = 0;
        A.Temporary = R.LoginKind == LoginKindMachine ? 1 : 0;
        A.UserID = A.Temporary ? TempID : (R.UserID > 9 ? R.UserID : 77777);
        A.UserName = A.Temporary ? "" : (R.AccountName.empty() ? "byid" : R.AccountName);
        A.LoginKey = 0xABCD;
        A.PublicIP = MakeIP(10, 1, 2, 3);
        A.PublicPort = 7123;
        A.Flags = 16;
    };

    uint8_t AppState() override { return App; }
    bool NatCheckHasResult() override { return Nat; }
    bool NetworkUsable() override { return Usable; }
    uint8_t NatType() override { return NatTypeValue; }
    uint32_t LocalIP() override { return MakeIP(127, 0, 0, 1); }
    uint16_t LocalPort() override { return 7000; }
    uint32_t ServerTime() override { return Now; }
    uint16_t Channel() override { return 3; }
    std::string MacList() override { return Macs; }
    std::array<uint8_t, 6> PhysicalMac() override { return {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}; }
    std::string MachineString() override { return "machine"; }
    void SendLogin(const TLoginRequest& Request, TLoginResponse& Response) override {
        Record("login");
        {
            std::lock_guard<std::mutex> L(Lock);
            Logins.push_back(Request);
        }
        Answer(Request, Response);
    }
    void SendLogout(int32_t UserID, uint32_t LoginKey, uint32_t Timeout) override {
        Record("logout " + std::to_string(UserID) + " " + std::to_string(LoginKey) + " " +
               std::to_string(Timeout));
    }
    void SendKeepAlive(int32_t, uint8_t, uint32_t, TKeepLiveResponse& Response) override {
        Record("keepalive");
        std::lock_guard<std::mutex> L(Lock);
        KeepAliveTicks.push_back(Platform::GetTickCount());
        Response.Value1 = 1;
    }
    void UpdateIPToIPServer() override {
        std::lock_guard<std::mutex> L(Lock);
        ReportTicks.push_back(Platform::GetTickCount());
    }
    void PublicAddressChanged(uint32_t, uint16_t Port) override { Record("public " + std::to_string(Port)); }

    void Record(const std::string& What) {
        std::lock_guard<std::mutex> L(Lock);
        Events.push_back(What);
    }
    std::vector<std::string> TakeEvents() {
        std::lock_guard<std::mutex> L(Lock);
        return std::exchange(Events, {});
    }

    std::mutex Lock;
    std::vector<std::string> Events;
    std::vector<TLoginRequest> Logins;
    std::vector<uint32_t> KeepAliveTicks;
    std::vector<uint32_t> ReportTicks;
};

class UserManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = fs::temp_directory_path() / ("lodra-signin-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(Dir);
        fs::create_directories(Dir);
        File = (Dir / LoginHistoryFileName).string();
        CreateMultiNotifierManager();
    }
    void TearDown() override {
        Manager.reset();
        FreeMultiNotifierManager();
        fs::remove_all(Dir);
    }

    // A user manager whose state changes are noted in the host's events.
    TUserManager& Make() {
        Manager = std::make_unique<TUserManager>(File, Host);
        Manager->RegisterStateNotify(&Watcher, -1, NotifyModeDirect,
                                     MakeExecuteMethod<&TWatcher::On>(&Watcher));
        return *Manager;
    }
    // The history that the next manager finds.
    void Remember(const std::vector<TLoginAccount>& Accounts) {
        TUserLoginHistory H(
            File, [] { return Now; }, [] { return std::string(Macs); });
        for (const TLoginAccount& A : Accounts)
            H.AddLogin(A);
    }
    TLoginAccount Stored(int32_t ID) {
        TUserLoginHistory H(
            File, [] { return Now; }, [] { return std::string(Macs); });
        TLoginAccount A;
        EXPECT_TRUE(H.FindByID(ID, A)) << ID;
        return A;
    }

    struct TWatcher : Platform::TObject {
        explicit TWatcher(TFakeHost* AHost) : Host(AHost) {}
        TFakeHost* Host;
        void On(Platform::TThread*, void* Param, int32_t Size) {
            ASSERT_EQ(Size, static_cast<int32_t>(sizeof(TCurrentLoginUser)));
            Host->Record("state " + std::to_string(static_cast<const TCurrentLoginUser*>(Param)->State));
        }
    };

    fs::path Dir;
    std::string File;
    TFakeHost Host;
    TWatcher Watcher{&Host};
    std::unique_ptr<TUserManager> Manager;
};

// --- The history ---------------------------------------------------------------------------

TEST_F(UserManagerTest, TheHistoryComesBackAsItWasWrittenAndOwnerOnly) {
    TLoginAccount Amy = Account(12345, "amy", true, "A1B2");
    Amy.Zone = true;
    TLoginAccount Temp;
    Temp.UserID = TempID;
    Temp.Temporary = true;
    Remember({Amy, Account(23456, "bob", false, "C3D4"), Amy, Account(5, "tooLow", true, "")});
    {
        // A temporary login stamps the adapters before it is added.
        TUserLoginHistory H(
            File, [] { return Now; }, [] { return std::string(Macs); });
        H.SetTempStamp(Macs, true, TempID);
        H.AddLogin(Temp);
    }

    struct stat St {};
    ASSERT_EQ(stat(File.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);
    TUserLoginHistory H(
        File, [] { return Now; }, [] { return std::string(Macs); });
    const std::vector<TLoginAccount> All = H.Accounts();
    ASSERT_EQ(All.size(), 2u) << "a temporary account and ids of 9 and below are no entries";
    EXPECT_EQ(All[0].UserID, 12345) << "the latest login goes to the front";
    EXPECT_EQ(All[1].UserID, 23456);
    EXPECT_EQ(All[0].UserName, "amy");
    EXPECT_EQ(All[0].Password, "A1B2");
    EXPECT_TRUE(All[0].Zone);
    EXPECT_TRUE(All[0].RememberPassword) << "auto login remembers the password";
    EXPECT_FALSE(All[1].RememberPassword);
    EXPECT_EQ(H.LastLogin().UserID, 12345);
    EXPECT_TRUE(H.LastLogin().AutoLogin);
    EXPECT_EQ(H.TempID(), TempID);
    TLoginAccount Found;
    EXPECT_TRUE(H.FindByName(" AMY ", Found));
    EXPECT_EQ(Found.UserID, 12345);
    EXPECT_FALSE(H.FindByName("  ", Found));
    EXPECT_FALSE(H.FindByID(5, Found));
}

TEST_F(UserManagerTest, TheTemporaryAccountIsResetWhenOldOrFromOtherAdapters) {
    struct TCase {
        const char* Name;
        int32_t ID;
        uint32_t Stamp;
        const char* Macs;
        bool Kept;
    } Cases[] = {
        {"fresh", TempID, Now - 10, Macs, true},
        {"one second short of 7 days", TempID, Now - TempAccountLifetimeSeconds + 1, Macs, true},
        {"7 days old", TempID, Now - TempAccountLifetimeSeconds, Macs, false},
        {"never stamped", TempID, 0, Macs, false},
        {"not an account id", 9, Now - 10, Macs, false},
        {"other adapters", TempID, Now - 10, "AA-BB-CC-DD-EE-01", false},
        {"same adapters, other order and case", TempID, Now - 10, "aa-bb-cc-dd-ee-02,AA-BB-CC-DD-EE-01",
         true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Platform::TIniContent Ini;
        Ini.Set("TmpLogin", "RegStamp", std::to_string(C.Stamp));
        Ini.Set("TmpLogin", "ID", std::to_string(C.ID));
        Ini.Set("TmpLogin", "Macs", C.Macs);
        ASSERT_TRUE(Platform::WriteFileAtomic(File, Ini.Text()));
        TUserLoginHistory H(
            File, [] { return Now; }, [] { return std::string(Macs); });
        EXPECT_EQ(H.TempID(), C.Kept ? C.ID : 0);
        EXPECT_EQ(H.RegStamp(), C.Kept ? C.Stamp : Now);
    }
}

TEST(LoginHistoryData, ClaimsAreClampedAndTheBlockHasItsLimit) {
    // 1200 accounts under a count of 5000: at most 1000 are read.
    std::vector<uint8_t> Block(1 << 16);
    TCmdStream S;
    S.AttachWrite(Block.data(), static_cast<int32_t>(Block.size()));
    S.WriteDWord(5000);
    for (int I = 0; I < 1200; ++I) {
        uint8_t Item[64];
        TCmdStream A;
        A.AttachWrite(Item, sizeof Item);
        A.WriteDWord(static_cast<uint32_t>(I == 0 ? 3 : 1000 + I)); // the first is no account
        A.WriteShortStr("u" + std::to_string(I));
        A.WriteByte(1);
        A.WriteShortStr("pw");
        A.WriteByte(0);
        A.WriteByte(1);
        S.WriteWord(static_cast<uint16_t>(A.Size));
        S.WriteBytes(Item, A.Size);
    }
    const std::string Hex =
        StrToHex(std::string_view(reinterpret_cast<const char*>(Block.data()), static_cast<size_t>(S.Size)));
    const std::vector<TLoginAccount> Read = TUserLoginHistory::DecodeHisData(Hex);
    ASSERT_EQ(Read.size(), 999u) << "1000 records read, the one with id 3 dropped";
    EXPECT_EQ(Read.front().UserID, 1001);
    EXPECT_TRUE(Read.front().AutoLogin);
    EXPECT_TRUE(TUserLoginHistory::DecodeHisData("not hex at all").empty());
    // Cut after 40 bytes: two whole records (the first no account) and part of a third.
    EXPECT_EQ(TUserLoginHistory::DecodeHisData(Hex.substr(0, 2 * 40)).size(), 1u);

    // Written, the block stays within 8192 bytes and keeps the list's front.
    std::vector<TLoginAccount> Many;
    for (int I = 0; I < 1000; ++I)
        Many.push_back(Account(2000 + I, std::string(30, 'n'), true, std::string(80, 'p')));
    const std::string Written = TUserLoginHistory::EncodeHisData(Many);
    EXPECT_LE(Written.size(), 2u * MaxHistoryBlock);
    const std::vector<TLoginAccount> Back = TUserLoginHistory::DecodeHisData(Written);
    ASSERT_FALSE(Back.empty());
    ASSERT_LT(Back.size(), Many.size());
    EXPECT_EQ(Back.front().UserID, 2000);
    EXPECT_EQ(Back.back().UserID, 2000 + static_cast<int32_t>(Back.size()) - 1);
}

// --- Logins and logouts -----------------------------------------------------------------

TEST_F(UserManagerTest, WithoutARememberedAccountTheClientSignsInTemporarily) {
    TUserManager& M = Make();
    M.LoginKeepAlive(); // the first step: no local account, so a temporary login
    EXPECT_EQ(M.State(), lsTmpLogined);
    EXPECT_TRUE(M.IsLoggedIn());
    EXPECT_EQ(M.UserID(), TempID);
    EXPECT_EQ(M.LoginKey(), 0xABCDu);
    ASSERT_EQ(Host.Logins.size(), 1u);
    const TLoginRequest& R = Host.Logins[0];
    EXPECT_EQ(R.LoginKind, LoginKindMachine);
    EXPECT_EQ(R.UserID, 0);
    EXPECT_EQ(R.LocalPort, 7000);
    EXPECT_EQ(R.Channel, 3);
    EXPECT_NE(R.MachineDigest, TDigest16{}) << "the machine string's digest";
    // The public address reached the network before anybody heard of the login.
    EXPECT_EQ(Host.TakeEvents(), (std::vector<std::string>{"state 3", "login", "public 7123", "state 6"}));
    EXPECT_EQ(M.History().TempID(), TempID);
    EXPECT_EQ(M.History().RegStamp(), Now);
    EXPECT_EQ(M.CurrentUser().PublicPort, 7123);
}

TEST_F(UserManagerTest, ARememberedAccountSignsInAndARefusalForgetsItsPassword) {
    Remember({Account(12345, "amy", true, "A1B2")});
    TUserManager& M = Make();
    M.AutoLocalLogin();
    EXPECT_EQ(M.State(), lsLocalLogined);
    EXPECT_EQ(M.UserID(), 12345);
    EXPECT_THROW(M.AutoLocalLogin(), Platform::EAssertionFailed) << "once per run";

    Host.Answer = [](const TLoginRequest&, TLoginResponse& A) {
        A.ReplyLength = 6;
        A.Result = 7;
    };
    M.LoginKeepAlive(); // state 4: the remembered account logs in
    ASSERT_EQ(Host.Logins.size(), 1u);
    EXPECT_EQ(Host.Logins[0].LoginKind, LoginKindByID);
    EXPECT_EQ(Host.Logins[0].UserID, 12345);
    EXPECT_EQ(Host.Logins[0].Password, "A1B2");
    EXPECT_EQ(M.State(), lsLoginFailed);
    EXPECT_EQ(M.LastResult(), 7);
    EXPECT_EQ(M.UserID(), 0);
    Manager.reset();
    const TLoginAccount Amy = Stored(12345);
    EXPECT_TRUE(Amy.Password.empty());
    EXPECT_FALSE(Amy.AutoLogin);
    EXPECT_FALSE(Amy.RememberPassword);
}

TEST_F(UserManagerTest, NoAnswerAndNoNatResultGiveTheirResultsAndStates) {
    Remember({Account(12345, "amy", true, "A1B2")});
    TUserManager& M = Make();
    M.AutoLocalLogin();
    Host.Answer = [](const TLoginRequest&, TLoginResponse& A) {
        A.ReplyLength = 0;
        A.Result = LoginResultNoReply;
    };
    EXPECT_EQ(M.Login(Account(12345, "amy", true, "A1B2")), LoginResultNotSent);
    EXPECT_EQ(M.LastResult(), LoginResultNoReply);
    EXPECT_EQ(M.State(), lsLocalLogined) << "a known account with its password stays signed in locally";
    EXPECT_EQ(M.Login(Account(0, "newcomer", false, "X")), LoginResultNotSent);
    EXPECT_EQ(M.State(), lsLoginFailed);
    EXPECT_EQ(M.TempLogin(), LoginResultNotSent);
    EXPECT_EQ(M.State(), lsTmpLoginFailed);
    EXPECT_EQ(Host.Logins.size(), 3u);

    Host.Nat = false;
    EXPECT_EQ(M.TempLogin(), LoginResultNotSent);
    EXPECT_EQ(M.LastResult(), LoginResultUnreachable);
    EXPECT_EQ(M.State(), lsTmpLoginFailed);
    EXPECT_EQ(Host.Logins.size(), 3u) << "nothing is sent without a NAT result";
}

TEST_F(UserManagerTest, AnotherAccountLogsTheFirstOutFirstAndTheExitLogsOut) {
    TUserManager& M = Make();
    ASSERT_EQ(M.TempLogin(), 0);
    Host.TakeEvents();
    EXPECT_EQ(M.Login(Account(0, "bob", false, "C3D4")), 0);
    const std::vector<std::string> Events = Host.TakeEvents();
    ASSERT_GE(Events.size(), 3u);
    EXPECT_EQ(Events[0], "state 7");
    EXPECT_EQ(Events[1], "logout " + std::to_string(TempID) + " 43981 " + std::to_string(ManualLogoutWaitMs));
    EXPECT_EQ(Events[2], "state 0");
    EXPECT_EQ(Host.Logins.back().LoginKind, LoginKindByName);
    EXPECT_EQ(Host.Logins.back().AccountName, "bob");
    EXPECT_EQ(M.State(), lsLogined);

    EXPECT_THROW(M.LogoutAtExit(), Platform::Exception) << "only at exit";
    Host.App = 3;
    M.LogoutAtExit();
    EXPECT_EQ(Host.TakeEvents(),
              (std::vector<std::string>{"logout 77777 43981 " + std::to_string(ExitLogoutWaitMs)}))
        << "at exit the states are not told";
    EXPECT_EQ(M.State(), lsNone);
    EXPECT_EQ(M.UserID(), 0);
    M.LogoutAtExit();
    EXPECT_TRUE(Host.TakeEvents().empty()) << "nothing to log out";
}

// One step at a time: while a login waits for its answer, a second login, a
// logout and a keep-alive step do nothing.
TEST_F(UserManagerTest, ALoginInFlightKeepsEveryOtherStepOut) {
    TUserManager& M = Make();
    std::promise<void> Release;
    std::shared_future<void> Released = Release.get_future().share();
    std::atomic<bool> InFlight{false};
    const auto Normal = Host.Answer;
    Host.Answer = [&](const TLoginRequest& R, TLoginResponse& A) {
        InFlight = true;
        Released.wait();
        Normal(R, A);
    };
    std::thread First([&] { M.TempLogin(); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return InFlight.load(); }));
    EXPECT_TRUE(M.IsBusy());
    EXPECT_EQ(M.Login(Account(0, "bob", false, "x")), LoginResultNotSent);
    EXPECT_EQ(M.TempLogin(), LoginResultNotSent);
    M.Logout(false, true);
    M.LoginKeepAlive();
    Release.set_value();
    First.join();
    EXPECT_EQ(Host.Logins.size(), 1u);
    EXPECT_EQ(M.State(), lsTmpLogined);
}

// --- The keep-alive thread's timing ---------------------------------------------------------

TEST_F(UserManagerTest, KeepAliveStepsFollowTheNetworkAcrossTheTickWrap) {
    struct TCase {
        const char* Name;
        bool Usable;
        uint8_t NatType;
        uint32_t Interval;
    } Cases[] = {
        {"usable, NAT type 3", true, ntNC, KeepAliveStepMs},
        {"usable, NAT type 0", true, ntWA, KeepAliveStepSlowNatMs},
        {"usable, NAT type 4", true, ntWB, KeepAliveStepSlowNatMs},
        {"not usable", false, ntNC, KeepAliveStepOfflineMs},
    };
    const uint64_t Starts[] = {1000, (1ull << 31) - 100000, (1ull << 32) - 100000};
    TUserManager& M = Make();
    ASSERT_EQ(M.TempLogin(), 0);
    for (const uint64_t StartMs : Starts) {
        for (const TCase& C : Cases) {
            SCOPED_TRACE(std::string(C.Name) + " from " + std::to_string(StartMs));
            Platform::TScopedFakeClock Clock(StartMs);
            Host.Usable = C.Usable;
            Host.NatTypeValue = C.NatType;
            Host.KeepAliveTicks.clear();
            Host.ReportTicks.clear();
            const uint32_t Start = Platform::GetTickCount();
            TKeepAliveSchedule Schedule(Start);
            // Half an hour of the thread's passes, one every second.
            for (int Pass = 0; Pass < 1800; ++Pass) {
                Clock.clock.Advance(KeepAliveTickMs);
                M.KeepAlivePass(Schedule, Platform::GetTickCount());
            }
            ASSERT_GE(Host.KeepAliveTicks.size(), 2u);
            EXPECT_EQ(Host.KeepAliveTicks[0] - Start, KeepAliveStepMs) << "the first step comes after 45 s";
            for (size_t I = 1; I < Host.KeepAliveTicks.size(); ++I)
                EXPECT_EQ(Host.KeepAliveTicks[I] - Host.KeepAliveTicks[I - 1], C.Interval) << I;
            if (!C.Usable) {
                EXPECT_TRUE(Host.ReportTicks.empty()) << "no address report while the network is down";
                continue;
            }
            ASSERT_EQ(Host.ReportTicks.size(), 1800u * KeepAliveTickMs / AddressReportMs);
            for (size_t I = 0; I < Host.ReportTicks.size(); ++I)
                EXPECT_EQ(Host.ReportTicks[I] - Start, (I + 1) * AddressReportMs) << I;
        }
    }
    // Nothing while the application is not running or the NAT check has no result.
    Platform::TScopedFakeClock Clock(5000);
    TKeepAliveSchedule Schedule(Platform::GetTickCount());
    Host.KeepAliveTicks.clear();
    Host.Usable = true;
    for (const bool Running : {false, true}) {
        Host.App = Running ? 1 : 0;
        Host.Nat = Running ? false : true;
        Clock.clock.Advance(KeepAliveStepSlowNatMs);
        M.KeepAlivePass(Schedule, Platform::GetTickCount());
    }
    EXPECT_TRUE(Host.KeepAliveTicks.empty());
}

} // namespace
