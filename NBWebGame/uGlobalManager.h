// The web-game player's application object, one per process (the main
// client's object of the same name is another class): the run state, the
// main form, the settings the player reads (statistics host, trusted page
// hosts), the start of page processes and the statistics pings.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "NBWebGame/uPageMgr.h"
#include "NBWebGame/uPlayerValues.h"

class TTrustedHosts;

namespace NBWebGame {

class TfrmMain;
class TFireAndForget;

// Run states.
constexpr int32_t rsStarting = 0;
constexpr int32_t rsRunning = 1;
constexpr int32_t rsExiting = 3;

// The player's section of the skin package and the package's folder in the program folder.
constexpr const char* PlayerSkinRootName = "DaZarEvid";
constexpr const char* PlayerSkinFolder = "SkinRes";

// What the application object is made with; the settings come from
// "Settings.ini" and the environment unless a test gives them.
struct TPlayerSetup {
    std::string LogHost;
    std::string TrustedHosts;
    // The program a page runs in; empty: this program.
    std::string PageProgram;
    // The main client's database password (a secret of the settings).
    std::string DatabasePassword;
    // The web host (register and support pages) and the pay pages' host;
    // pages of the web host and of the API host are trusted besides TrustedHosts.
    std::string ApiHost;
    std::string WebHost;
    std::string PayHost;
};
// The setup from the settings file and the environment.
TPlayerSetup LoadPlayerSetup();

class TGlobalManager : public IPageHost {
public:
    // Makes the process's named critical-section list when there is none.
    TGlobalManager(const TPlayerArguments& Arguments, bool PageMode, TPlayerSetup Setup);
    // Frees the main form when it is still there, then: state 3, the
    // critical-section list, and the pings (those still running are abandoned).
    ~TGlobalManager() override;
    TGlobalManager(const TGlobalManager&) = delete;
    TGlobalManager& operator=(const TGlobalManager&) = delete;

    // The frame loads the default skin; then the form is made as the main
    // form and the state becomes running. Raises when the frame's skin
    // cannot be read.
    void Startup();

    TfrmMain* MainForm() const { return FMainForm; }
    int32_t RunState() const { return FRunState; }
    bool PageMode() const { return FPageMode; }
    const TPlayerArguments& Arguments() const { return FArguments; }
    const TTrustedHosts& TrustedHosts() const { return *FTrusted; }

    // IPageHost.
    pid_t StartPageProcess(const std::string& ArgumentText) override;
    void ReportGameStart(int64_t GameID) override;
    void ReportPlayTime(uint32_t Seconds, int64_t GameID) override;

    // A GET that nobody waits for; nothing without an address.
    void FireAndForgetGet(const std::string& Url);
    // The pings' worker (made on the first ping); nullptr before.
    TFireAndForget* Pings() const { return FPings.get(); }

private:
    TPlayerArguments FArguments;
    bool FPageMode;
    TPlayerSetup FSetup;
    int32_t FRunState = rsStarting;
    TfrmMain* FMainForm = nullptr;
    std::unique_ptr<TTrustedHosts> FTrusted;
    std::unique_ptr<TFireAndForget> FPings;
};

// The process's application object: made by CreateGlobalManager, nullptr before and after.
TGlobalManager* GlobalManager();
TGlobalManager* CreateGlobalManager(const TPlayerArguments& Arguments, bool PageMode, TPlayerSetup Setup);
void FreeGlobalManager();

} // namespace NBWebGame
