// Sets or changes the open password of a multi-open group: the current
// password must be typed right, the new one has 4 or more letters or digits
// and is typed twice.
#pragma once

#include <functional>
#include <string>

#include "Platform/Vcl/Forms.h"

class TPexEdit;
class TPexButton;
class TPexMultiButton;
class TPexLabel;
class TPexPanel;

constexpr const char* ModifyPasswordCaption = "修改多开组密码";
constexpr const char* ModifyPasswordGroupFormat = "当前多开组为：%s";
constexpr const char* ModifyPasswordRule = "密码格式为4位以上英文字符或数字，区分大小写。";
constexpr const char* ModifyPasswordDoneFormat = "多开组 “%s” 密码修改成功！";
constexpr const char* ModifyPasswordWrongOld = "当前密码不正确！";
constexpr size_t GroupPasswordMinLength = 4;
constexpr int ModifyPasswordClientWidth = 300;
constexpr int ModifyPasswordClientHeight = 191;

class TfrmModifyPassword : public Platform::TForm {
public:
    using TPasswordChangedEvent = std::function<void(Platform::TObject* Sender, const std::string& NewPassword)>;

    explicit TfrmModifyPassword(Platform::TComponent* AOwner);
    ~TfrmModifyPassword() override;

    // The "set" page, fields empty, OK disabled, the status hidden.
    void Start(const std::string& OldPassword, const std::string& GroupName);
    // After a key in either new field.
    void CheckNewPassword();
    void btnOKClick();
    void btnResetClick();

    // Only 0-9, a-z, A-Z and Backspace reach the fields.
    static bool IsPasswordKey(char16_t Key);

    TPasswordChangedEvent OnPasswordChanged;

    TPexPanel* pnlSet = nullptr;
    TPexPanel* pnlTip = nullptr;
    TPexLabel* lblGroup = nullptr;
    TPexLabel* lblTitle = nullptr;
    TPexEdit* edtOld = nullptr;
    TPexEdit* edtNew1 = nullptr;
    TPexEdit* edtNew2 = nullptr;
    TPexMultiButton* btnStatus = nullptr;
    TPexButton* btnOK = nullptr;
    TPexButton* btnCancel = nullptr;
    TPexLabel* lbltip = nullptr;
    TPexButton* btnReset = nullptr;
    TPexButton* btnQuit = nullptr;
    TPexButton* btnClose = nullptr;

private:
    void ShowSetPage();
    void FocusFirst();

    std::string FOldPassword;
    std::string FGroupName;
};

// Shows the dialog modally for the group (centred on the main window's
// monitor); the new password when one was confirmed, else false.
bool ModifyGroupPassword(const std::string& OldPassword, const std::string& GroupName, std::string& NewPassword);
