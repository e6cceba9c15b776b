#include "ufrmAddToGroup.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "Platform/Base/Text.h"
#include "Platform/Base/Tick.h"
#include "Platform/Vcl/Dialogs.h"
#include "UserWebGameGroupManager.h"
#include "uGlobalManager.h"
#include "uPexButton.h"
#include "uPexComboBox.h"
#include "uPexEdit.h"
#include "uPexLabel.h"
#include "uQXLog.h"
#include "ufmGroupManager.h"

using namespace Platform;

namespace {

template <class T> T* Make(TComponent* Owner, TWinControl* Parent, int X, int Y, int W, int H) {
    auto* control = new T(Owner);
    control->SetParent(Parent);
    control->SetBounds(X, Y, W, H);
    return control;
}

void Label(TComponent* Owner, TWinControl* Parent, int X, int Y, int W, const char* Text) {
    Make<TPexLabel>(Owner, Parent, X, Y, W, 18)->SetCaption(Text);
}

} // namespace

TfrmAddToGroup::TfrmAddToGroup(TComponent* AOwner, int64_t GameID, TUserWebGameGroupManager& Groups,
                               const TServerMsgManager* Servers)
    : TForm(AOwner), FGameID(GameID), FGroups(Groups), FServers(Servers) {
    SetCaption(AddToGroupCaption);
    SetBorderStyle(bsDialog);
    SetPosition(poMainFormCenter);
    SetClientWidth(AddToGroupClientWidth);
    SetClientHeight(AddToGroupClientHeight);

    Label(this, this, 16, 12, 300, "1. 选择添加或者新建方式");
    rbAdd = Make<TPexRadioButton>(this, this, 28, 38, 200, 20);
    rbAdd->SetCaption(" 添加到已经创建的多开组");
    rbAdd->SetGroupIndex(1);
    cbbGroups = Make<TPexComboBox>(this, this, 236, 37, 190, 22);
    cbbGroups->SetStyle(csDropDownList);
    rbCreate = Make<TPexRadioButton>(this, this, 28, 68, 200, 20);
    rbCreate->SetCaption(" 创建新多开组，请设置名称");
    rbCreate->SetGroupIndex(1);
    edtGroupName = Make<TPexEdit>(this, this, 236, 67, 190, 22);
    edtGroupName->OnChange = [this](TObject*) { LimitGroupNameEdit(edtGroupName); };
    Label(this, this, 16, 104, 300, "2. 验证并保存登录账号");
    Label(this, this, 28, 132, 60, "用户名：");
    edtUserName = Make<TPexEdit>(this, this, 96, 130, 150, 22);
    Label(this, this, 256, 132, 60, "密  码：");
    edtPassWord = Make<TPexEdit>(this, this, 316, 130, 110, 22);
    edtPassWord->SetPasswordChar(u'*');
    lblGroupPassWord = Make<TPexLabel>(this, this, 16, 172, 300, 18);
    lblGroupPassWord->SetCaption("3. 请输入该多开组的安全密码");
    edtGroupPassWord = Make<TPexEdit>(this, this, 28, 198, 200, 22);
    edtGroupPassWord->SetPasswordChar(u'*');
    btnOK = Make<TPexButton>(this, this, 260, 256, 75, 25);
    btnOK->SetCaption("添加");
    btnOK->OnClick = [this](TObject*) { btnOKClick(); };
    btnCancel = Make<TPexButton>(this, this, 350, 256, 75, 25);
    btnCancel->SetCaption("取消");
    btnCancel->OnClick = [this](TObject*) { SetModalResult(mrCancel); };
    rbAdd->OnClick = [this](TObject*) { ModeChanged(); };
    rbCreate->OnClick = [this](TObject*) { ModeChanged(); };

    for (int i = 0; i < FGroups.Count(); ++i) {
        TUserWebGameGroup* group = FGroups.GetGroup(i);
        if (!group || group->WebGameID() != FGameID) continue;
        cbbGroups->AddItem(group->GroupName());
        FGroupIDs.push_back(group->GroupID());
    }
    if (!FGroupIDs.empty()) {
        rbAdd->SetChecked(true);
        cbbGroups->SetItemIndex(0);
    } else {
        rbAdd->SetEnabled(false);
        cbbGroups->SetEnabled(false);
        rbCreate->SetChecked(true);
    }
    edtGroupName->SetText(FGroups.GetNewGroupName());
    ModeChanged();
}

TfrmAddToGroup::~TfrmAddToGroup() {
    *FAlive = false;
    Destroying();
}

void TfrmAddToGroup::ModeChanged() {
    const bool adding = rbAdd->Checked();
    lblGroupPassWord->SetVisible(adding);
    edtGroupPassWord->SetVisible(adding);
}

int TfrmAddToGroup::Box(const std::string& Text, uint32_t Flags) {
    return MessageBox(Handle(), Text, GroupBoxCaption, Flags);
}

void TfrmAddToGroup::btnOKClick() {
    if (FWaiting) return;
    btnOK->SetEnabled(false);
    const std::shared_ptr<bool> alive = FAlive;
    try {
        Execute();
    } catch (...) {
        if (*alive) btnOK->SetEnabled(true);
        throw;
    }
    if (*alive) btnOK->SetEnabled(true);
}

void TfrmAddToGroup::Execute() {
    const std::shared_ptr<bool> alive = FAlive;
    const bool adding = rbAdd->Checked();
    TUserWebGameGroup work;
    TUserWebGameGroup* target = nullptr;
    std::string name;
    if (adding) {
        name = cbbGroups->Text();
        if (name.empty()) {
            Box("未选择要添加到的多开组，请返回选择。", MB_OK | MB_ICONINFORMATION);
            return;
        }
        const int index = cbbGroups->ItemIndex();
        if (index >= 0 && index < static_cast<int>(FGroupIDs.size()))
            target = FGroups.FindGroup(FGroupIDs[index]);
        if (!target) {
            Box("多开组" + name + "不存在，请返回重新选择。", MB_OK | MB_ICONINFORMATION);
            return;
        }
        work.Assign(*target, false);
    } else {
        name = Trim(edtGroupName->Text());
        if (name.empty()) {
            Box("未设置多开组名称，请返回设置。", MB_OK | MB_ICONINFORMATION);
            return;
        }
        if (FGroups.FindGroupByName(name)) {
            Box("多开组" + name + "已存在，请重新设置。", MB_OK | MB_ICONINFORMATION);
            return;
        }
        if (!IsGroupTextStorable(name) || !IsGroupTextStorable(edtGroupPassWord->Text())) {
            Box("多开组名称或密码含有无法保存的字符，请重新设置。", MB_OK | MB_ICONINFORMATION);
            return;
        }
    }
    const std::string user = Trim(edtUserName->Text());
    const std::string password = Trim(edtPassWord->Text());
    if (user.empty() || password.empty()) {
        Box("未设置用户名或登录密码，请返回设置。", MB_OK | MB_ICONINFORMATION);
        return;
    }
    if (!IsGroupTextStorable(user) || !IsGroupTextStorable(edtPassWord->Text())) {
        Box("用户名或登录密码含有无法保存的字符，请重新输入。", MB_OK | MB_ICONINFORMATION);
        return;
    }
    const std::string security = edtGroupPassWord->Text();
    if (adding) {
        if (security != work.OpenPassword()) {
            Box("安全密码输入错误，请重新输入。", MB_OK | MB_ICONINFORMATION);
            edtGroupPassWord->SetText("");
            return;
        }
    } else {
        if (!security.empty() && Utf8ToUtf16(security).size() < AddToGroupMinPasswordLength) {
            Box("安全密码要求至少4个字符，请返回重新输入。", MB_OK | MB_ICONINFORMATION);
            return;
        }
        work.SetGroupType(gtAccounts);
        work.SetGroupName(name);
        work.SetOpenPassword(security);
        work.SetWebGameID(FGameID);
        int32_t gameID = -1;
        std::string gameCaption, serverCaption;
        if (FServers && FServers->FindWebGameServer(FGameID, gameID, gameCaption, serverCaption)) {
            work.SetGameID(gameID);
            work.SetGameName(gameCaption);
            work.SetServerName(serverCaption);
        }
    }

    std::string answered;
    int32_t userID = 0;
    const bool verified = CheckAccount(user, edtPassWord->Text(), answered, userID);
    // Freed or closed while it waited: nothing more is done.
    if (!*alive || ModalResult() != mrNone) return;
    if (!verified) {
        Box("用户名或密码错误！请重新输入。", MB_OK | MB_ICONINFORMATION);
        edtPassWord->SetText("");
        return;
    }
    const std::string typedPassword = edtPassWord->Text();
    if (work.IndexOfAccount(answered) < 0) {
        work.AddAccount(answered, typedPassword, userID);
    } else {
        if (Box("多开组“" + work.GroupName() + "”内已存在此账号，是否覆盖？",
                MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
            return;
        work.UpdateAccount(answered, typedPassword, userID);
    }
    int result = -1;
    try {
        result = adding ? FGroups.UpdateGroup(work) : FGroups.AddGroup(work);
    } catch (const std::exception& e) {
        WriteLogFmt("TfrmAddToGroup: the groups could not be saved: %s", e.what());
        result = -1;
    }
    if (result < 0) {
        Box(adding ? "添加到多开组失败！" : "创建多开组失败！", MB_OK | MB_ICONINFORMATION);
        return;
    }
    Box(adding ? "添加到多开组成功！" : "创建多开组成功！", MB_OK | MB_ICONINFORMATION);
    SetModalResult(mrOk);
}

bool TfrmAddToGroup::CheckAccount(const std::string& UserName, const std::string& Password,
                                  std::string& AnsweredName, int32_t& UserID) {
    const int request = ++FRequestNo;
    struct TState {
        bool Done = false;
        bool Ok = false;
        std::string Body;
    };
    auto state = std::make_shared<TState>();
    const std::shared_ptr<bool> alive = FAlive;
    FWaiting = true;
    FetchCheckUser(CheckUserAddress(CheckUserApiHost(), UserName, Password),
                   [state, alive, request, this](bool Ok, const std::string& Body) {
                       // An answer to an older request, or to a form that is gone, is dropped.
                       if (!*alive || request != FRequestNo) return;
                       state->Done = true;
                       state->Ok = Ok;
                       state->Body = Body;
                   });
    // The nested wait: messages are served until the answer, the deadline or a
    // quit request (which stays for the program's own loop). A timer wakes the
    // loop at the deadline.
    const uint32_t start = GetTickCount();
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(static_cast<int>(AddToGroupCheckTimeoutMs));
    // A dialog closed meanwhile stops waiting too; it is freed once this returns.
    while (!state->Done && *alive && ModalResult() == mrNone && !Application().Terminated() &&
           GetTickCount() - start < AddToGroupCheckTimeoutMs && wake.isActive())
        Application().HandleMessage();
    if (*alive) FWaiting = false;
    if (!*alive || !state->Done || !state->Ok) return false;
    const TCheckUserAnswer answer = ReadCheckUserAnswer(state->Body, UserName, true);
    if (!answer.Verified) return false;
    AnsweredName = answer.UserName;
    UserID = answer.UserID;
    return true;
}

void ShowAddToGroup(TComponent* Owner, int64_t GameID) {
    TGlobalManager* app = GlobalManager();
    TUserWebGameGroupManager* groups = app->GetUserWebGameGroupManager();
    if (!groups) return;
    TComponent* owner = Owner ? Owner : Application().MainForm();
    if (!owner) owner = &Application();
    auto* dialog = new TfrmAddToGroup(owner, GameID, *groups, app->GetServerMsgManager());
    QPointer<QWidget> alive(dialog->Widget());
    try {
        dialog->AfterConstruction();
        dialog->ShowModal();
    } catch (...) {
        if (alive) delete dialog;
        throw;
    }
    if (alive) delete dialog;
}
