#include "ufrmLogin.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include "uPexForm.h"
#include "uQXLog.h"
#include "uWebCall.h"
#include "ufmWeb.h"

using namespace Platform;

namespace {

// The open dialog; the pointer to its window says whether it is still there.
TfrmLogin* gDialog = nullptr;
QPointer<QWidget> gDialogWindow;

// Lies over the whole client area of the form the dialog is shown in, under
// the dialog, and takes the mouse from everything else there while the
// dialog is open; it paints nothing.
class TModalShield : public QWidget {
public:
    explicit TModalShield(QWidget* Owner) : QWidget(Owner) {
        setAttribute(Qt::WA_NoSystemBackground);
        setGeometry(Owner->rect());
        Owner->installEventFilter(this);
        show();
        raise();
    }

protected:
    void paintEvent(QPaintEvent*) override {}
    bool event(QEvent* e) override {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            e->accept();
            return true;
        default:
            return QWidget::event(e);
        }
    }
    bool eventFilter(QObject* Watched, QEvent* e) override {
        if (Watched == parent() && e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        return false;
    }
};

// The form the dialog is shown inside: its owner when that is a form on
// screen with room for it. A page view in a window of its own that overlaps
// another window holding page views stays black on X servers without GPU
// compositing (Xvfb): each such window presents its pages through a GL
// surface of its own, and the upper one is never shown. Inside the owner the
// dialog's page is drawn with the owner's.
TCustomForm* HostFormFor(TComponent* Owner, const TfrmLogin& Dialog) {
    auto* form = dynamic_cast<TCustomForm*>(Owner);
    if (!form || !form->Showing() || form->WindowState() == wsMinimized) return nullptr;
    if (form->ClientWidth() < Dialog.Width() || form->ClientHeight() < Dialog.Height()) return nullptr;
    return form;
}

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

    FPexForm = AttachSkinnedFrame(this, LoginFormCommonName);
}

TModalResult ShowLoginDialog(TCustomForm* Owner) {
    if (LoginDialog()) return mrNone;
    TComponent* owner = Owner ? static_cast<TComponent*>(Owner) : Application().MainForm();
    if (!owner) owner = &Application();
    auto* dialog = new TfrmLogin(owner);
    gDialog = dialog;
    gDialogWindow = dialog->Widget();
    QPointer<QWidget> alive(dialog->Widget());
    // Goes with its form when that goes first.
    QPointer<TModalShield> shield;
    TModalResult result = mrCancel;
    try {
        TCustomForm* host = HostFormFor(owner, *dialog);
        if (host) {
            dialog->SetPosition(poDesigned);
            dialog->SetParent(host);
        }
        dialog->AfterConstruction();
        if (host) {
            // Centred in the host's client area, at the size the skin gave it.
            dialog->SetBounds((host->ClientWidth() - dialog->Width()) / 2,
                              (host->ClientHeight() - dialog->Height()) / 2, dialog->Width(), dialog->Height());
            shield = new TModalShield(host->Widget());
            dialog->BringToFront();
        }
        result = dialog->ShowModal();
    } catch (...) {
        delete shield.data();
        if (alive) delete dialog;
        throw;
    }
    delete shield.data();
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
