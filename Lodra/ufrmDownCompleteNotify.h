// The download-complete toast: a small skinned tool window that slides up at
// the bottom right of the main form's monitor when a game package has
// finished downloading, waits while the mouse is over it, slides down and
// closes. Any number may be open at once, each on its own timer; it never
// takes the focus.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Vcl/ExtCtrls.h"
#include "Platform/Vcl/Forms.h"

class TPexForm;
class TPexImage;
class TPexLabel;
class TPexButton;
class TPexCheckButton;
class TOptions;

constexpr const char* DownNotifyCaption = "下载完成通知";
constexpr int DownNotifyClientWidth = 243;
constexpr int DownNotifyClientHeight = 113;
constexpr uint32_t DownNotifySlideMs = 50;
constexpr int DownNotifySlideStep = 10;
constexpr uint32_t DownNotifyCursorCheckMs = 10000;

// What the toast reads and asks of the client; the client's own by default,
// a fake in tests.
class IDownNotifyHost {
public:
    virtual ~IDownNotifyHost();
    // The application object's State, 0 without one.
    virtual uint8_t AppState();
    // The options while they and their general group exist, else nullptr.
    virtual TOptions* Options();
    virtual bool CursorPos(Platform::TPoint& Point);
    virtual Platform::TGPImage* GetGameImage(int64_t GameID);
    virtual bool CheckGamePackage(const std::string& PackagePath, uint8_t DownType, std::vector<std::string>& Parts,
                                  const std::string& Folders);
    virtual void UnpackGame(const std::vector<std::string>& Parts, int64_t GameID);
};
// nullptr: the client's own again. The caller keeps the host alive while it is set.
void SetDownNotifyHostForTesting(IDownNotifyHost* Host);

class TfrmDownCompleteNotify : public Platform::TForm {
public:
    explicit TfrmDownCompleteNotify(Platform::TComponent* AOwner);
    ~TfrmDownCompleteNotify() override;

    // 0 still, 1 sliding in, 2 sliding out.
    uint8_t SlideState() const { return FSlideState; }
    int64_t GameID() const { return FGameID; }
    // "开始游戏".
    void StartGame();

    TPexImage* imgIcon = nullptr;
    TPexLabel* lblGameName = nullptr;
    TPexLabel* lblComplete = nullptr;
    TPexButton* btnStart = nullptr;
    TPexCheckButton* chkNoNotify = nullptr;
    Platform::TTimer* Timer1 = nullptr;

protected:
    void CreateParams(Platform::TCreateParams& Params) override;

private:
    friend void ShowDownCompleteNotify(int64_t, const std::string&, const std::string&, const std::string&,
                                       uint8_t);
    void Timer1Timer();
    void SetTimer(uint32_t IntervalMs);

    TPexForm* FPexForm = nullptr;
    int64_t FGameID = 0;
    std::string FGameName;
    std::string FFirstFile;
    std::string FFolders;
    uint8_t FTaskType = 0;
    uint8_t FSlideState = 0;
};

// Makes and shows one toast (owner: the application) and starts its slide.
void ShowDownCompleteNotify(int64_t GameID, const std::string& Name, const std::string& FirstFile,
                            const std::string& Folders, uint8_t TaskType);
// Closes every open toast, last first.
void CloseDownCompleteNotifies();
// The open toasts, oldest first.
const std::vector<TfrmDownCompleteNotify*>& DownCompleteNotifies();
