// The progress dialog of a long job (the clearing of old games): a small
// skinned window on top of the others with a line of information, the file
// in work, a bar and, when asked for, a cancel button. While it is shown
// every other window of the application is disabled; they are enabled again
// once, when it closes or, at the latest, when it is freed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Vcl/Forms.h"
#include "uGlobalManager_Packages.h"
#include "uPexControls.h"

class TPexForm;
class TPexLabel;
class TPexButton;
class TPexEdit;

constexpr const char* ProgressDialogCaption = "正在处理...";
constexpr int ProgressDialogClientWidth = 387;
constexpr int ProgressDialogClientHeight = 105;

// The bar: Position of Max, drawn as a filled part of its box.
class TDlgProgressBar : public TPexControl {
public:
    explicit TDlgProgressBar(Platform::TComponent* AOwner);
    void Paint(Platform::TGPGraphics& G) override;

    int Max() const { return FMax; }
    void SetMax(int Value);
    int Position() const { return FPosition; }
    // Kept within 0 .. Max.
    void SetPosition(int Value);

private:
    int FMax = 100;
    int FPosition = 0;
};

class TdlgProgress : public Platform::TForm, public IPackageProgress {
public:
    explicit TdlgProgress(Platform::TComponent* AOwner);
    // Enables what it disabled when nobody closed it first.
    ~TdlgProgress() override;

    // The Info and FileName lines and the bar; closes at the maximum; then,
    // with ProcessMessages and while still shown, runs the pending messages.
    // Whether the dialog is still shown.
    bool UpdateProgress(const std::string& Info, const std::string& FileName, int Position,
                        bool ProcessMessages) override;

    // Disables the other visible windows of the application and keeps them.
    void DisableOtherWindows();

    TPexLabel* lblInfo = nullptr;
    TPexEdit* edtFileName = nullptr;
    TDlgProgressBar* ProgressBar = nullptr;
    TPexButton* btnCancel = nullptr;
    TPexForm* PexForm = nullptr;

private:
    void EnableDisabledWindows();

    std::vector<Platform::TCustomForm*> FDisabled;
};

// Shows a new dialog (no owner) in the middle of the main form's monitor,
// disables the other windows and returns it; the caller frees it.
std::unique_ptr<TdlgProgress> ShowProgressDialog(const std::string& FileName, const std::string& Caption,
                                                 bool CanCancel, int Max);
