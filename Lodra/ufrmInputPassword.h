// The open-password question of a protected multi-open group: the typed
// text must equal the group's password exactly before the group opens.
#pragma once

#include <string>

#include "Platform/Vcl/Forms.h"

class TPexEdit;
class TPexButton;
class TPexLabel;

constexpr const char* InputPasswordTitleFormat = "请输入“%s” 启动密码";
constexpr const char* InputPasswordWrong = "密码错误！";
constexpr const char* InputPasswordRetry = "请重新输入";
constexpr int InputPasswordClientWidth = 269;
constexpr int InputPasswordClientHeight = 123;

class TfrmInputPassword : public Platform::TForm {
public:
    TfrmInputPassword(Platform::TComponent* AOwner, const std::string& GroupName, const std::string& Password,
                      const std::string& Caption);
    ~TfrmInputPassword() override;

    // Result 1 for the right password; otherwise the wrong-password labels,
    // the field emptied and focused.
    void btnOKClick();
    void btnCancelClick();

    TPexLabel* lblTitle = nullptr;
    TPexLabel* lblWrong = nullptr;
    TPexLabel* lblRetry = nullptr;
    TPexEdit* edtPassword = nullptr;
    TPexButton* btnOK = nullptr;
    TPexButton* btnCancel = nullptr;

private:
    const std::string FPassword;
};

// Asks modally (centred on the main window's monitor) and frees the dialog:
// 1 when the right password was entered, 2 on cancel.
int AskGroupPassword(const std::string& GroupName, const std::string& Password, const std::string& Caption);
