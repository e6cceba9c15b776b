// The favourites and groups window ("收藏管理"): tab "收藏夹" shows the
// favourites frame, tab "一键多开" the multi-open group frame. At most one
// exists; it is owned by the main window and freed when closed.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "Platform/Vcl/Forms.h"

class TPexForm;
class TPexPanel;
class TPexTabControl;
class TfmFavorManager;
class TfmGroupManager;

constexpr const char* FavorWindowCaption = "收藏管理";
constexpr int FavorWindowClientWidth = 498;
constexpr int FavorWindowClientHeight = 418;
constexpr int FavorTabFavorites = 0;
constexpr int FavorTabGroups = 1;

class TFrmFavorManager : public Platform::TForm {
public:
    explicit TFrmFavorManager(Platform::TComponent* AOwner);
    ~TFrmFavorManager() override;

    // Made on first use, parented to pnlMain, hidden, skinned.
    TfmFavorManager* GetFavoritesFrame();
    TfmGroupManager* GetGroupFrame();
    bool HasGroupFrame() const { return FGroupFrame != nullptr; }
    bool IsGroupTabShown() const;
    // The selected tab; selecting one asks first when it leaves unsaved group edits.
    int TabIndex() const;
    void SelectTab(int Index);
    void EnableServerButtons(bool Enabled);
    // Forwards to the favourites frame's download button.
    void fmFavorManagerbtnDownClick();

    TPexTabControl* tbList = nullptr;
    TPexPanel* pnlMain = nullptr;
    TPexForm* FormSkin = nullptr;

private:
    void TabChanged();

    TfmFavorManager* FFavorFrame = nullptr;
    TfmGroupManager* FGroupFrame = nullptr;
};

// The window while it exists, else nullptr.
TFrmFavorManager* FavoritesWindow();
// Made when missing (owner: the main window), tab 0 selected and shown.
void ShowFavoritesWindow();
// Made when missing, tab 1 selected and shown, and the group's edit page
// when the group exists (else the group list).
void ShowGroupManager(int32_t GroupID);
// The open window's server buttons; nothing without a window.
void EnableServerButtons(bool Enabled);
// A change of a game list reached the open window: begin (1) empties its
// list when it shows that list, end (2) shows the favourites again.
void FavoritesWindowListChanged(int64_t ListID, uint8_t Kind);
