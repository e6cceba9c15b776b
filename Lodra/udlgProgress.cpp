#include "udlgProgress.h"

#include <algorithm>

#include "Platform/Gdip/GdipGraphics.h"
#include "uGlobalManager.h"
#include "uPexButton.h"
#include "uPexEdit.h"
#include "uPexForm.h"
#include "uPexLabel.h"
#include "ufmPrompt.h"
#include "ufrmMain.h"

using namespace Platform;

namespace {
constexpr ARGB kBarBorder = 0xFF7A8A99;
constexpr ARGB kBarBack = 0xFFFFFFFF;
constexpr ARGB kBarFill = 0xFF3C9A3C;
} // namespace

// --- TDlgProgressBar ---------------------------------------------------------------

TDlgProgressBar::TDlgProgressBar(TComponent* AOwner) : TPexControl(AOwner) {}

void TDlgProgressBar::SetMax(int Value) {
    FMax = std::max(Value, 0);
    FPosition = std::clamp(FPosition, 0, FMax);
    Invalidate();
}

void TDlgProgressBar::SetPosition(int Value) {
    FPosition = std::clamp(Value, 0, FMax);
    Invalidate();
}

void TDlgProgressBar::Paint(TGPGraphics& G) {
    const int w = Width(), h = Height();
    G.FillRectangle(TGPSolidBrush(kBarBorder), TGPRect(0, 0, w, h));
    G.FillRectangle(TGPSolidBrush(kBarBack), TGPRect(1, 1, std::max(w - 2, 0), std::max(h - 2, 0)));
    if (FMax > 0 && FPosition > 0) {
        const int filled = static_cast<int>(static_cast<int64_t>(w - 2) * FPosition / FMax);
        G.FillRectangle(TGPSolidBrush(kBarFill), TGPRect(1, 1, filled, std::max(h - 2, 0)));
    }
}

// --- TdlgProgress ------------------------------------------------------------------

TdlgProgress::TdlgProgress(TComponent* AOwner) : TForm(AOwner) {
    SetCaption(ProgressDialogCaption);
    SetBorderStyle(bsNone);
    SetFormStyle(fsStayOnTop);
    SetClientWidth(ProgressDialogClientWidth);
    SetClientHeight(ProgressDialogClientHeight);
    Font().SetName("宋体");
    Font().SetHeight(-12);

    lblInfo = new TPexLabel(this);
    lblInfo->SetParent(this);
    lblInfo->SetBounds(12, 26, 80, 16);
    edtFileName = new TPexEdit(this);
    edtFileName->SetParent(this);
    edtFileName->SetBounds(92, 23, 287, 20);
    edtFileName->SetReadOnly(true);
    ProgressBar = new TDlgProgressBar(this);
    ProgressBar->SetParent(this);
    ProgressBar->SetBounds(12, 46, 367, 19);
    btnCancel = new TPexButton(this);
    btnCancel->SetParent(this);
    btnCancel->SetBounds(304, 73, 75, 24);
    btnCancel->SetCaption("取消");
    btnCancel->SetCancel(true);
    btnCancel->SetVisible(false);
    btnCancel->OnClick = [this](TObject*) { Close(); };

    PexForm = AttachSkinnedFrame(this);

    OnHide = [this](TObject*) { EnableDisabledWindows(); };
}

TdlgProgress::~TdlgProgress() {
    Destroying();
    EnableDisabledWindows();
}

void TdlgProgress::DisableOtherWindows() {
    for (int i = 0; i < Screen().FormCount(); ++i) {
        TCustomForm* form = Screen().Forms(i);
        if (form == this || !form->Visible() || !form->Enabled()) continue;
        form->SetEnabled(false);
        FDisabled.push_back(form);
    }
}

void TdlgProgress::EnableDisabledWindows() {
    std::vector<TCustomForm*> disabled;
    disabled.swap(FDisabled);
    // Forms freed meanwhile are no longer on the screen's list.
    for (TCustomForm* form : disabled)
        for (int i = 0; i < Screen().FormCount(); ++i)
            if (Screen().Forms(i) == form) {
                form->SetEnabled(true);
                break;
            }
}

bool TdlgProgress::UpdateProgress(const std::string& Info, const std::string& FileName, int Position,
                                  bool ProcessMessages) {
    lblInfo->SetCaption(Info);
    edtFileName->SetText(FileName);
    ProgressBar->SetPosition(Position);
    Repaint();
    if (Position >= ProgressBar->Max()) Close();
    if (ProcessMessages && Visible()) Application().ProcessMessages();
    return Visible();
}

std::unique_ptr<TdlgProgress> ShowProgressDialog(const std::string& FileName, const std::string& Caption,
                                                 bool CanCancel, int Max) {
    auto dialog = std::make_unique<TdlgProgress>(nullptr);
    dialog->edtFileName->SetText(FileName);
    dialog->ProgressBar->SetMax(Max);
    dialog->ProgressBar->SetPosition(0);
    dialog->SetCaption(Caption);
    dialog->btnCancel->SetVisible(CanCancel);
    TCustomForm* main =
        GlobalManagerAssigned() ? static_cast<TCustomForm*>(GlobalManager()->GetMainForm()) : nullptr;
    if (!main) main = Application().MainForm();
    const TRect area = main ? Screen().MonitorFromWindow(main).WorkareaRect : Screen().WorkAreaRect();
    dialog->SetBounds(area.Left + (area.Width() - dialog->Width()) / 2,
                      area.Top + (area.Height() - dialog->Height()) / 2, dialog->Width(), dialog->Height());
    dialog->DisableOtherWindows();
    dialog->Show();
    return dialog;
}
