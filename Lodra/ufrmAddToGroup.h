// Adds an account to a new or existing multi-open group of one web-game
// server, opened from a game of the game lists. The account is checked
// against the application API first; the dialog waits for the answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Vcl/Forms.h"

class TPexEdit;
class TPexButton;
class TPexRadioButton;
class TPexComboBox;
class TPexLabel;
class TUserWebGameGroup;
class TUserWebGameGroupManager;
class TServerMsgManager;

constexpr const char* AddToGroupCaption = "添加到多开组";
constexpr int AddToGroupClientWidth = 446;
constexpr int AddToGroupClientHeight = 299;
// How long the dialog waits for an account check.
constexpr uint32_t AddToGroupCheckTimeoutMs = 15000;
constexpr size_t AddToGroupMinPasswordLength = 4;

class TfrmAddToGroup : public Platform::TForm {
public:
    // Groups and Servers: the application object's (they outlive the dialog).
    TfrmAddToGroup(Platform::TComponent* AOwner, int64_t GameID, TUserWebGameGroupManager& Groups,
                   const TServerMsgManager* Servers);
    ~TfrmAddToGroup() override;

    // Validates, checks the account (waiting), stores; closes with OK on success.
    void btnOKClick();
    // Whether a check is waiting for its answer.
    bool Waiting() const { return FWaiting; }
    // The number of the latest check (answers carrying another are dropped).
    int RequestNo() const { return FRequestNo; }

    TPexRadioButton* rbAdd = nullptr;
    TPexRadioButton* rbCreate = nullptr;
    TPexComboBox* cbbGroups = nullptr;
    TPexEdit* edtGroupName = nullptr;
    TPexEdit* edtUserName = nullptr;
    TPexEdit* edtPassWord = nullptr;
    TPexLabel* lblGroupPassWord = nullptr;
    TPexEdit* edtGroupPassWord = nullptr;
    TPexButton* btnOK = nullptr;
    TPexButton* btnCancel = nullptr;

private:
    void ModeChanged();
    void Execute();
    // Sends the check and waits; true with the verified account.
    bool CheckAccount(const std::string& UserName, const std::string& Password, std::string& AnsweredName,
                      int32_t& UserID);
    int Box(const std::string& Text, uint32_t Flags);

    const int64_t FGameID;
    TUserWebGameGroupManager& FGroups;
    const TServerMsgManager* FServers;
    std::vector<int32_t> FGroupIDs; // of cbbGroups' entries
    bool FWaiting = false;
    int FRequestNo = 0;
    // Says whether the form still exists when a wait or an answer returns.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);

    friend void ShowAddToGroup(Platform::TComponent* Owner, int64_t GameID);
};

// A modal TfrmAddToGroup for the web game (server) GameID, over the
// application object's groups and server list; freed when closed.
void ShowAddToGroup(Platform::TComponent* Owner, int64_t GameID);
