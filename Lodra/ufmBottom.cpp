#include "ufmBottom.h"

#include "Platform/Base/DateTime.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Graphics.h"
#include "uBalloonTips.h"
#include "uGlobalFunc.h"
#include "uOptions.h"
#include "uPexButton.h"
#include "uPexControls.h"
#include "uPexGraphic.h"
#include "uQXFileUtils.h"
#include "uQXLog.h"
#include "ufrmMain.h"

using namespace Platform;

namespace {

constexpr int kButtonWidth = 40;
constexpr int kButtonHeight = 28;
constexpr int kButtonGap = 6;
constexpr int kButtonTop = (BottomBarHeight - kButtonHeight) / 2;
// The scale modes the resize button steps through.
constexpr int kScaleModes = 3;
constexpr ARGB kBalloonBack = 0xE6EAE9C8;
constexpr ARGB kBalloonTitleText = 0xFF363640;
constexpr ARGB kBalloonTitleBack = 0xFFB2B29C;
// Shown until the user dismisses it.
constexpr int kBalloonUntilDismissed = -1;

} // namespace

TfmBottom::TfmBottom(TComponent* AOwner, TfrmMain& Main) : TFrame(AOwner), FMain(Main) {
    SetBounds(0, 0, BottomBarWidth, BottomBarHeight);
    FRedirector = new TMessageRedirector(this);
    FRedirector->SetCommonName("Frame");
    FRedirector->SetAttached(this);

    int left = kButtonGap;
    const auto place = [&](auto* Button, const char* Name, const char* Hint, auto Click) {
        Button->SetName(Name);
        Button->SetParent(this);
        Button->SetBounds(left, kButtonTop, kButtonWidth, kButtonHeight);
        left += kButtonWidth + kButtonGap;
        Button->SetHint(Hint);
        Button->SetShowHint(true);
        Button->OnClick = [this, Click](TObject*) { (this->*Click)(); };
        return Button;
    };
    btnScreen = place(new TPexCheckButton(this), "btnScreen", ScreenHint, &TfmBottom::ScreenClick);
    btnResize = place(new TPexMultiButton(this), "btnResize", ResizeHint, &TfmBottom::ResizeClick);
    btnResize->SetImageCount(kScaleModes);
    btnPrint = place(new TPexButton(this), "btnPrint", PrintHint, &TfmBottom::PrintClick);
    btnOprateTip = place(new TPexButton(this), "btnOprateTip", OprateTipHint, &TfmBottom::OprateTipClick);
    btnFavor = place(new TPexButton(this), "btnFavor", FavorHint, &TfmBottom::FavorClick);
    btnPause = place(new TPexCheckButton(this), "btnPause", PauseHint, &TfmBottom::PauseClick);
    btnVolume = place(new TPexCheckButton(this), "btnVolume", VolumeHint, &TfmBottom::VolumeClick);
    btnReStart = place(new TPexButton(this), "btnReStart", ReStartHint, &TfmBottom::ReStartClick);
    btnFly = place(new TPexCheckButton(this), "btnFly", FlyHint, &TfmBottom::FlyClick);
}

void TfmBottom::SetGame(int64_t GameID) {
    FGameID = GameID;
    const bool game = GameID > 0;
    for (TControl* button :
         std::initializer_list<TControl*>{btnScreen, btnResize, btnOprateTip, btnFavor, btnPause, btnVolume})
        button->SetEnabled(game);
    btnPrint->SetEnabled(true);
    btnReStart->SetEnabled(true);
    btnResize->SetImageIndex(0);
    if (!game) FMain.Parts().HideBalloonTip();
}

void TfmBottom::UpdateHints() {
    btnScreen->SetHint(btnScreen->Checked() ? ScreenCheckedHint : ScreenHint);
    btnPause->SetHint(PauseStateHint);
    btnFly->SetHint(btnFly->Checked() ? FlyCheckedHint : FlyHint);
    btnVolume->SetHint(btnVolume->Checked() ? VolumeCheckedHint : VolumeHint);
}

void TfmBottom::ShowBalloon(int X, int Y, const std::string& Text, const std::string& Title,
                            uint8_t TailPosition, int Time, int Width) {
    if (!Visible() || Text.empty()) return;
    // The owner's window when it is a windowed control, else the bar's own.
    TWinControl* window = dynamic_cast<TWinControl*>(Owner());
    if (!window) window = this;
    if (!window->Visible() || !window->HandleAllocated()) return;
    ::ShowBalloonTip(X, Y, window->Handle(), TailPosition, Text, Title, BalloonFollowOwner, Time, Width,
                     kBalloonBack, kBalloonTitleText, kBalloonTitleBack);
}

TPoint TfmBottom::BalloonPoint(TControl* Button) const {
    return Button->ClientToScreen(TPoint(Button->Width() / 2, 0));
}

void TfmBottom::ScreenClick() {
    if (btnScreen->Checked())
        FMain.FullScreenOff(FGameID);
    else
        FMain.FullScreenOn(FGameID);
    UpdateHints();
}

void TfmBottom::ResizeClick() {
    const int next = (btnResize->ImageIndex() + 1) % kScaleModes;
    btnResize->SetImageIndex(FMain.SetScaleMode(next, FGameID) % kScaleModes);
}

void TfmBottom::PauseClick() {
    if (btnPause->Checked())
        FMain.PauseGame(FGameID);
    else
        FMain.ResumeGame(FGameID);
    UpdateHints();
}

void TfmBottom::VolumeClick() {
    if (btnVolume->Checked())
        FMain.SoundOn(FGameID);
    else
        FMain.SoundOff(FGameID);
    btnVolume->SetChecked(!btnVolume->Checked());
    UpdateHints();
}

void TfmBottom::FlyClick() {
    if (btnFly->Checked())
        FMain.FlyIn(FGameID);
    else
        FMain.FlyOut(FGameID);
    UpdateHints();
}

void TfmBottom::ReStartClick() {
    FMain.ReloadGame(FGameID);
}

void TfmBottom::FavorClick() {
    if (FGameID <= 0) return;
    FMain.Parts().AddToFavorites(FGameID);
    const TPoint p = BalloonPoint(btnFavor);
    ShowBalloon(p.X, p.Y, FavorBalloonText, FavorBalloonTitle, BalloonTailBottomRight, BalloonTime,
                BalloonWidth);
}

std::string TfmBottom::ScreenshotFile(const std::string& Folder, double Now) {
    const std::string stem = WideIncludeTrailingBackslash(Folder) + FormatDateTime("yyyymmdd-hhnnss", Now);
    std::string file = stem + ".jpg";
    // Two shots in one second must not overwrite each other.
    for (int n = 1; WideFileExists(file); ++n)
        file = stem + "-" + std::to_string(n) + ".jpg";
    return file;
}

void TfmBottom::PrintClick() {
    std::unique_ptr<TBitmap> picture;
    std::string text = ScreenshotFailedText;
    if (FMain.CaptureTabWindow(picture, FGameID) && picture) {
        std::string folder = FMain.Parts().Options().PathOption().ScreenSavePath();
        if (folder.empty()) folder = GetDesktopDir();
        folder = WideIncludeTrailingBackslash(folder);
        if (!WideForceDirectories(folder)) {
            WriteLog("TfmBottom: the screenshot folder " + folder + " cannot be made");
        } else {
            const std::string file = ScreenshotFile(folder, Now());
            TGPBitmap jpeg(picture->Image());
            if (SaveImageAs(jpeg, file, "image/jpeg"))
                text = ScreenshotSavedPrefix + file;
            else
                WriteLog("TfmBottom: the screenshot could not be saved as " + file);
        }
    }
    const TPoint p = BalloonPoint(btnPrint);
    ShowBalloon(p.X, p.Y, text, ScreenshotTitle, BalloonTailBottomRight, BalloonTime, BalloonWidth);
}

void TfmBottom::OprateTipClick() {
    std::string infors, tips;
    if (!FMain.Parts().GameTexts(FGameID, infors, tips)) return;
    const std::string text = "游戏介绍：\n\n" + infors + "\n\n操作指南：\n\n" + tips;
    const TPoint p = BalloonPoint(btnOprateTip);
    ShowBalloon(p.X, p.Y, text, GameInfoTitle, BalloonTailBottomRight, kBalloonUntilDismissed, BalloonWidth);
}
