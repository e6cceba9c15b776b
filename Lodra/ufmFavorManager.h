// The favourites tab of the favourites and groups window: the favourites
// list in the side-list frame, sorted by play count or by the time added,
// and the buttons that fetch the favourites kept at the maker's site and
// send the local ones there.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Vcl/Forms.h"

class IGameListHost;
class TfmSimpleList;
class TPexButton;
class TPexCheckButton;
class TPexPanel;
class TMessageRedirector;

constexpr int FavorFrameWidth = 493;
constexpr int FavorFrameHeight = 389;

constexpr const char* FavorDownCaption = "请选择下载后保存方式";
constexpr const char* FavorDownOption1 = "下载后添加到本地收藏夹";
constexpr const char* FavorDownOption2 = "清空本地收藏后再下载服务器上的收藏";
constexpr const char* FavorUpCaption = "请选择上传更新的方式";
constexpr const char* FavorUpOption1 = "将新收藏添加到服务器";
constexpr const char* FavorUpOption2 = "用本地收藏夹替换服务器上收藏";

class TfmFavorManager : public Platform::TFrame {
public:
    // Host nullptr: the client's own.
    explicit TfmFavorManager(Platform::TComponent* AOwner, std::unique_ptr<IGameListHost> Host = nullptr);
    ~TfmFavorManager() override;

    // Once per frame: the favourites list into the side list.
    void LoadOnce();
    // The favourites list again, in its stored order (and then the sort in force).
    void ReloadList();
    // Whether the list was loaded once.
    bool ListLoaded() const { return FLoaded; }

    void btnDownClick();
    void btnUpLoadClick();
    void chkPlayCountClick();
    void chkAddTimeClick();
    void EnableServerButtons(bool Enabled);

    // The option prompt: 1 or 2 for the ticked option on OK, 0 on cancel
    // (the skinned prompt unless set).
    std::function<int(const std::string& Caption, const std::string& Option1, const std::string& Option2)>
        OnAskOption;
    // What OK runs (the application object's unless set).
    std::function<void(int Mode)> OnDownload;
    std::function<void(int Mode)> OnUpload;

    TPexButton* btnDown = nullptr;
    TPexButton* btnUpLoad = nullptr;
    TPexCheckButton* chkPlayCount = nullptr;
    TPexCheckButton* chkAddTime = nullptr;
    TPexPanel* pnlRight = nullptr;
    TfmSimpleList* fmFavorList = nullptr;
    TMessageRedirector* Skin = nullptr;

private:
    int AskOption(const std::string& Caption, const std::string& Option1, const std::string& Option2);
    void ApplySort();

    std::unique_ptr<IGameListHost> FHost;
    bool FLoaded = false;
};
