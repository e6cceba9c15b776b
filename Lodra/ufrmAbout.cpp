#include "ufrmAbout.h"

#include <memory>

#include "uGlobalFunc.h"
#include "uPexButton.h"
#include "uPexForm.h"
#include "uPexImage.h"
#include "uPexLabel.h"
#include "uPexSkins.h"
#include "ufmPrompt.h"

using namespace Platform;

namespace {

TPexLabel* MakeLabel(TfrmAbout* Form, int Left, int Top, const std::string& Caption, const char* Font,
                     int Points) {
    auto* label = new TPexLabel(Form);
    label->SetParent(Form);
    label->Font().SetName(Font);
    label->Font().SetSize(Points);
    label->SetAutoSize(true);
    label->SetBounds(Left, Top, 200, 16);
    label->SetCaption(Caption);
    return label;
}

} // namespace

TfrmAbout::TfrmAbout(TComponent* AOwner) : TForm(AOwner) {
    SetName("frmAbout");
    SetCaption(AboutCaption);
    SetBorderStyle(bsNone);
    SetPosition(poScreenCenter);
    SetClientWidth(AboutClientWidth);
    SetClientHeight(AboutClientHeight);

    imgAbout = new TPexImage(this);
    imgAbout->SetParent(this);
    imgAbout->SetBounds(20, 40, 64, 64);
    imgAbout->SetName("imgAbout");
    imgAbout->SetSkinOwnerImage(true);
    SkinManager()->RegisterControl(imgAbout, false);

    lblProductName = MakeLabel(this, 100, 44, AboutProductName, "宋体", 10);
    lblVer = MakeLabel(this, 0, 0, GetFileVersionText(GetExeFileName()), "Tahoma", 10);
    // The version follows the product name on its line.
    lblVer->SetBounds(lblProductName->Left() + lblProductName->Width(), lblProductName->Top() - 2,
                      lblVer->Width(), lblProductName->Height());
    lblPublisher1 = MakeLabel(this, 100, 74, AboutPublisherLine1, "宋体", 10);
    lblPublisher2 = MakeLabel(this, 100, 96, AboutPublisherLine2, "Tahoma", 10);

    btnOk = new TPexButton(this);
    btnOk->SetParent(this);
    btnOk->SetBounds(270, 132, 75, 24);
    btnOk->SetCaption("确定");
    btnOk->SetDefault(true);
    btnOk->SetCancel(false);
    btnOk->OnClick = [this](TObject*) { SetModalResult(mrOk); };

    PexForm = AttachSkinnedFrame(this);
}

void ShowAboutBox() {
    std::unique_ptr<TfrmAbout> box(new TfrmAbout(&Application()));
    box->AfterConstruction();
    box->ShowModal();
}
