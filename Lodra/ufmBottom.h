// The game tool bar: the buttons of one game (full screen, scale, screenshot,
// game information, favourite, pause, mute, refresh, move out or back) on a
// skinned frame. The bar only asks the main window; the main window's
// SyncToolBar sets what the check buttons show.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Vcl/Forms.h"

class TfrmMain;
class TMessageRedirector;
class TPexButton;
class TPexCheckButton;
class TPexMultiButton;

constexpr int BottomBarWidth = 419;
constexpr int BottomBarHeight = 35;

// Hints of the buttons (the first text of a pair when not checked).
constexpr const char* ScreenHint = "全屏模式";
constexpr const char* ScreenCheckedHint = "退出全屏模式";
constexpr const char* ResizeHint = "画面比例";
constexpr const char* PrintHint = "游戏截图";
constexpr const char* OprateTipHint = "操作提示";
constexpr const char* FavorHint = "收藏游戏";
constexpr const char* PauseHint = "暂停";
constexpr const char* PauseStateHint = "播放/恢复";
constexpr const char* VolumeHint = "游戏静音";
constexpr const char* VolumeCheckedHint = "取消游戏静音";
constexpr const char* ReStartHint = "刷新";
constexpr const char* FlyHint = "飞出窗口";
constexpr const char* FlyCheckedHint = "飞入窗口";

// Balloon texts.
constexpr const char* FavorBalloonText = "游戏已成功添加到收藏夹！";
constexpr const char* FavorBalloonTitle = "收藏提示";
constexpr const char* ScreenshotTitle = "屏幕截取";
constexpr const char* ScreenshotSavedPrefix = "保存至: ";
constexpr const char* ScreenshotFailedText = "截图失败啦";
constexpr const char* GameInfoTitle = "游戏信息";
constexpr int BalloonWidth = 280;
constexpr int BalloonTime = 1500;
// The balloon stands above the point, its tail at its bottom right.
constexpr int BalloonTailBottomRight = 1;
// Follow the owner's width and height changes.
constexpr int BalloonFollowOwner = 12;

class TfmBottom : public Platform::TFrame {
public:
    // Main: the window whose per-game operations the buttons call.
    TfmBottom(Platform::TComponent* AOwner, TfrmMain& Main);

    int64_t GameID() const { return FGameID; }
    void SetGame(int64_t GameID);
    void UpdateHints();
    // A balloon at (X, Y) (screen) over the bar's owner window; nothing when
    // the bar or that window is hidden or the text is empty.
    void ShowBalloon(int X, int Y, const std::string& Text, const std::string& Title, uint8_t TailPosition,
                     int Time, int Width);

    // The buttons' handlers (tests call them too).
    void ScreenClick();
    void ResizeClick();
    void PrintClick();
    void OprateTipClick();
    void FavorClick();
    void PauseClick();
    void VolumeClick();
    void ReStartClick();
    void FlyClick();

    TPexCheckButton* btnScreen = nullptr;
    TPexMultiButton* btnResize = nullptr;
    TPexButton* btnPrint = nullptr;
    TPexButton* btnOprateTip = nullptr;
    TPexButton* btnFavor = nullptr;
    TPexCheckButton* btnPause = nullptr;
    TPexCheckButton* btnVolume = nullptr;
    TPexButton* btnReStart = nullptr;
    TPexCheckButton* btnFly = nullptr;

    // The file a screenshot taken at Now (local time) goes to in Folder: the
    // time as "yyyymmdd-hhmmss.jpg", or with "-1", "-2", ... before the
    // ending when that file exists already (two shots in one second).
    static std::string ScreenshotFile(const std::string& Folder, double Now);

private:
    // The top centre of a button, in screen coordinates.
    Platform::TPoint BalloonPoint(Platform::TControl* Button) const;

    TfrmMain& FMain;
    TMessageRedirector* FRedirector = nullptr;
    int64_t FGameID = 0;
};
