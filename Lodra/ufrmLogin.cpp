#include "ufrmLogin.h"

#include <QPointer>
#include <QWidget>

#include "uPexForm.h"
#include "uPexSkins.h"
#include "uQXLog.h"
#include "uWebCall.h"
#include "ufmWeb.h"

using namespace Platform;

namespace {

// The open dialog; the pointer to its window says whether it is still there.
TfrmLogin* gDialog = nullptr;
QPointer<QWidget> gDialogWindow;

} // namespace

TfrmLogin::TfrmLogin(TComponent* AOwner) : TForm(AOwner) {
    SetCaption(LoginDialogCaption);
    SetBorderStyle(bsNone);
    SetPosition(poOwnerFormCenter);
    SetClientWidth(LoginDialogClientWidth);
    SetClientHeight(LoginDialogClientHeight);
    OnCreate = [this](TObject*) { FormCreate(); };
}

TfrmLogin::~TfrmLogin() {
    Destroying();
    if (gDialog == this) {
        gDialog = nullptr;
        gDialogWindow = nullptr;
    }
}

void TfrmLogin::FormCreate() {
    FWeb = new TfmWeb(this);
    FWeb->SetParent(this);
    FWeb->SetAlign(alClient);
    FWeb->SetShowScrollBars(false);
    FWeb->OnTitle = [this](TObject*, const std::string& Title) { SetCaption(Title); };
    const std::string host = WebSetup().ApiHost;
    if (host.empty())
        WriteLog("The login dialog has no login page: the application API host is not set");
    else
        FWeb->Navigate(host + LoginPagePath);

    FPexForm = new TPexForm(this);
    FPexForm->SetCommonName(LoginFormCommonName);
    FPexForm->SetCanSize(false);
    FPexForm->SetAttached(this);
    TSkinManager* skins = SkinManager();
    skins->RegisterControl(FPexForm, false);
    if (skins->GetCurrentSkin()) ApplySkinToRedirector(FPexForm, skins, true);
}

TModalResult ShowLoginDialog(TCustomForm* Owner) {
    if (LoginDialog()) return mrNone;
    TComponent* owner = Owner ? static_cast<TComponent*>(Owner) : Application().MainForm();
    if (!owner) owner = &Application();
    auto* dialog = new TfrmLogin(owner);
    gDialog = dialog;
    gDialogWindow = dialog->Widget();
    QPointer<QWidget> alive(dialog->Widget());
    TModalResult result = mrCancel;
    try {
        dialog->AfterConstruction();
        result = dialog->ShowModal();
    } catch (...) {
        if (alive) delete dialog;
        throw;
    }
    // Freed here unless something freed it while it was shown.
    if (alive) delete dialog;
    return result;
}

TfrmLogin* LoginDialog() {
    return gDialogWindow ? gDialog : nullptr;
}

void EndLoginDialog(TModalResult Result) {
    if (TfrmLogin* dialog = LoginDialog()) dialog->SetModalResult(Result);
}
