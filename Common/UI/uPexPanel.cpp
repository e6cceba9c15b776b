#include "uPexPanel.h"

#include "Platform/Gdip/GdipGraphics.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

// The keys in the order PM_SKINSCHEMA lists them.
constexpr const char* kPanelKeyMargins = "Margins";
constexpr const char* kPanelKeyImage = "Image";
constexpr const char* kPanelKeySeperateX = "SeperateX";
constexpr const char* kPanelKeySeperateY = "SeperateY";
constexpr const char* kPanelKeyBackColor = "BackColor";
constexpr const char* kKeyFrameColor = "FrameColor";
constexpr const char* kPanelKeyForceOrignalImage = "ForceOrignalImage";

// WM_PRINTCLIENT's flag for the client area.
constexpr LPARAM PRF_CLIENT = 0x00000004;

} // namespace

TPexPanel::TPexPanel(TComponent* AOwner) : TPexWinControl(AOwner) {
    SetControlStyle(ControlStyle().Include(csAcceptsControls));
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    const TWndMethod schema = MessageHandler(PM_SKINSCHEMA);
    SetMessageHandler(PM_SKINSCHEMA, [schema](TMessage& m) {
        schema(m);
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !query->Keys) return;
        for (const char* key : {kPanelKeyMargins, kPanelKeyImage, kPanelKeySeperateX, kPanelKeySeperateY,
                                kPanelKeyBackColor, kKeyFrameColor, kPanelKeyForceOrignalImage})
            query->Keys->push_back(key);
    });
    SetMessageHandler(WM_PRINTCLIENT, [this](TMessage& m) {
        if (!m.WParam || m.LParam != PRF_CLIENT) return;
        TGPGraphics g(*reinterpret_cast<TDC*>(m.WParam));
        Paint(g);
    });
}

void TPexPanel::SetBackColor(ARGB Value) {
    if (Value == FBackColor) return;
    FBackColor = Value;
    Invalidate();
}

void TPexPanel::SkinChanged(TMessage& Message) {
    if (Message.LParam != 0) FImage = nullptr;
    std::unique_ptr<TSkinItem> item = FindControlSkinItem(this, Message);
    if (!item) return;
    if (Message.LParam != 0) {
        TRect margins;
        if (item->GetRect(kPanelKeyMargins, margins)) {
            // Realigned when the base handling applies the position, not now.
            TPadding& padding = Padding();
            auto onChange = std::move(padding.OnChange);
            padding.OnChange = nullptr;
            padding.SetBounds(margins.Left, margins.Top, margins.Right, margins.Bottom);
            padding.OnChange = std::move(onChange);
        }
    }
    bool force = false;
    FForceOrignalImage = item->GetBool(kPanelKeyForceOrignalImage, force) && force;
    TGPImage* image = nullptr;
    FImage = item->GetImage(kPanelKeyImage, image, FForceOrignalImage) ? image : nullptr;
    int value = 0;
    FSeperateX = item->GetInteger(kPanelKeySeperateX, value) ? value : 0;
    FSeperateY = item->GetInteger(kPanelKeySeperateY, value) ? value : 0;
    ARGB colour = 0;
    FBackColor = item->GetColor(kPanelKeyBackColor, colour) ? colour : 0;
    FFrameColor = item->GetColor(kKeyFrameColor, colour) ? colour : 0;
}

void TPexPanel::Paint(TGPGraphics& G) {
    const int w = Width(), h = Height();
    if (FImage) {
        DrawNineGridImage(G, *FImage, 0, 0, static_cast<int>(FImage->GetWidth()),
                          static_cast<int>(FImage->GetHeight()), FSeperateX, FSeperateY, 0, 0, w, h);
    } else {
        G.FillRectangle(TGPSolidBrush(FBackColor),
                        MakeRectF(0, 0, static_cast<float>(w), static_cast<float>(h)));
        G.DrawRectangle(TGPPen(FFrameColor, 1),
                        MakeRectF(0, 0, static_cast<float>(w - 1), static_cast<float>(h - 1)));
    }
    if (OnPaint) OnPaint(G);
}
