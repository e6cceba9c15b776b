// The login dialog: a small skinned window holding a page frame on the
// login page of the application API host, shown modally, at most one at a
// time. The page signs in through page command 101, whose handling closes the
// dialog with OK (EndLoginDialog).
#pragma once

#include "Platform/Vcl/Forms.h"

class TfmWeb;
class TPexForm;

constexpr const char* LoginDialogCaption = "用户登录";
constexpr int LoginDialogClientWidth = 383;
constexpr int LoginDialogClientHeight = 222;
// The login page, on the application API host.
constexpr const char* LoginPagePath = "/api/login/clogin.aspx";
// The skin's element of the dialog's frame.
constexpr const char* LoginFormCommonName = "TPexForm";

class TfrmLogin : public Platform::TForm {
public:
    explicit TfrmLogin(Platform::TComponent* AOwner);
    ~TfrmLogin() override;

    // The page frame and the skinned frame (made by FormCreate).
    TfmWeb* Web() const { return FWeb; }
    TPexForm* PexForm() const { return FPexForm; }

    void FormCreate();

private:
    TfmWeb* FWeb = nullptr;
    TPexForm* FPexForm = nullptr;
};

// Shows the login dialog modally, centred on Owner (the main form when
// nullptr), and frees it when it closes; its modal result. An owner on
// screen with room for it holds the dialog inside its client area, over a
// shield that takes the mouse from the rest of the owner; otherwise the
// dialog is a window of its own. While a dialog is open another call opens
// none and answers mrNone.
Platform::TModalResult ShowLoginDialog(Platform::TCustomForm* Owner = nullptr);
// The open login dialog, or nullptr.
TfrmLogin* LoginDialog();
// Closes the open login dialog with Result (nothing when none is open).
void EndLoginDialog(Platform::TModalResult Result);
