#include "uPexForm.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Menus.h"
#include "Platform/Vcl/WinApi.h"
#include "Platform/Win/Messages.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"
#include "uQXLog.h"

using namespace Platform;

namespace {

constexpr const char* SAttachToForm = "uPexForm: a TPexForm attaches to forms only";
constexpr const char* SFinalization = "uPexForm Finalization";
constexpr const char* SFinalizationFailed = "uPexForm Finalization Failed";

// The frame's skin keys.
constexpr const char* kFormKeyImage = "Image";
constexpr const char* kFormKeySeperateX = "SeperateX";
constexpr const char* kFormKeySeperateY = "SeperateY";
constexpr const char* kKeySeperateWidth = "SeperateWidth";
constexpr const char* kKeySeperateHeight = "SeperateHeight";
constexpr const char* kFormKeyBackColor = "BackColor";
constexpr const char* kFormKeyMargins = "Margins";
constexpr const char* kFormKeyPosition = "Position";
constexpr const char* kKeyCloseImage = "CloseImage";
constexpr const char* kKeyIcon = "Icon";
constexpr const char* kKeyCaption = "Caption";
constexpr const char* kKeyCaptionOffSet = "CaptionOffSet";
constexpr const char* kKeyAllowHideWidget = "AllowHideWidget";
constexpr const char* kKeyAbnormal = "Abnormal";

// Caption buttons hold four state cells side by side.
constexpr int kSysButtonCells = 4;
constexpr int kSysStateNormal = 0;
constexpr int kSysStateHot = 1;
constexpr int kSysStateDown = 2;
constexpr int kSysCellDisabled = 3;

// The caption's font, and where its text starts within the part.
constexpr const char* kCaptionFontName = "宋体";
constexpr int kCaptionFontSize = 9;
constexpr uint8_t kCaptionCharset = 134; // GB2312
constexpr int kCaptionTextIndent = 3;

constexpr uint8_t kFormOpaqueAlpha = 0xFF;
constexpr size_t kFormShortStringLimit = 255;
// SC_SIZE + (hit code - this) is the sizing command of that border.
constexpr LRESULT kHitToSizeEdge = HTLEFT - static_cast<LRESULT>(WMSZ_LEFT);

// The small program icon all frames of the process share.
HICON gSmallIcon = 0;
bool gSmallIconLoaded = false;

void FinalizeSmallIcon() {
    if (!gSmallIconLoaded) return;
    WriteLog(SFinalization);
    try {
        if (gSmallIcon) DestroyIcon(gSmallIcon);
    } catch (const std::exception&) {
        WriteLog(SFinalizationFailed);
    }
    gSmallIcon = 0;
    gSmallIconLoaded = false;
}

HICON SmallIcon() {
    if (!gSmallIconLoaded) {
        gSmallIconLoaded = true;
        const HICON icon = LoadIcon(0, "MAINICON");
        if (icon) {
            // The program's icon at the small-icon size.
            const QImage image =
                IconImage(icon).scaled(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON),
                                       Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            DestroyIcon(icon);
            gSmallIcon = CreateIconFromImage(image);
        }
        // Icons live in Qt images: they go when the application does.
        if (QCoreApplication::instance()) qAddPostRoutine(FinalizeSmallIcon);
    }
    return gSmallIcon;
}

bool KeyIsDown(int vk) {
    return (GetKeyState(vk) & 0x8000) != 0;
}

// At most 255 bytes, not cut inside a UTF-8 sequence.
std::string FormShortString(const std::string& text) {
    if (text.size() <= kFormShortStringLimit) return text;
    size_t n = kFormShortStringLimit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

bool Within(int a, int b, int d) {
    return std::abs(a - b) <= d;
}

int IntegerKey(const TSkinItem& Item, const char* Key, int Default) {
    int value = 0;
    return Item.GetInteger(Key, value) ? value : Default;
}

// The rectangle (x, y, width, height) as a rectangle of edges.
TRect EdgesOf(int x, int y, int w, int h) {
    return Rect(x, y, x + w, y + h);
}

// Runs a step at the end of a scope, also when the scope is left by an exception.
template <class F> class TFinally {
public:
    explicit TFinally(F f) : FStep(std::move(f)) {}
    ~TFinally() { FStep(); }
    TFinally(const TFinally&) = delete;
    TFinally& operator=(const TFinally&) = delete;

private:
    F FStep;
};

} // namespace

int EdgeContact(const TRect& A, const TRect& B, int D) {
    if (A.Top < B.Bottom && B.Top < A.Bottom) {
        if (Within(A.Left, B.Right, D)) return 1;
        if (Within(A.Right, B.Left, D)) return 2;
    }
    if (A.Left < B.Right && B.Left < A.Right) {
        if (Within(A.Top, B.Bottom, D)) return 3;
        if (Within(A.Bottom, B.Top, D)) return 4;
    }
    return 0;
}

// --- Caption parts ---------------------------------------------------------------------------

TPexSysControl::TPexSysControl(TComponent* AOwner) : TPexControl(AOwner) {
    SetBounds(0, 0, 0, 0);
}

void TPexSysControl::WndProc(TMessage& Message) {
    // The frame places and skins its parts itself.
    if (Message.Msg == PM_SKINCHANGED) return;
    if (Message.Msg == PM_SKINSCHEMA) {
        Message.Result = 0;
        return;
    }
    TPexControl::WndProc(Message);
}

TPexSysButton::TPexSysButton(TComponent* AOwner) : TPexSysControl(AOwner) {
    // Clicks come from the button's own release handling.
    SetControlStyle(TControlStyle{csCaptureMouse});
    const TWndMethod enter = MessageHandler(CM_MOUSEENTER);
    SetMessageHandler(CM_MOUSEENTER, [this, enter](TMessage& m) {
        enter(m);
        if (!Enabled()) return;
        TPoint cursor;
        if (!GetCursorPos(cursor)) return;
        const TPoint p = ScreenToClient(cursor);
        MouseMove(TShiftState(), p.X, p.Y);
    });
    const TWndMethod leave = MessageHandler(CM_MOUSELEAVE);
    SetMessageHandler(CM_MOUSELEAVE, [this, leave](TMessage& m) {
        leave(m);
        if (!Enabled()) return;
        FState = kSysStateNormal;
        Invalidate();
    });
}

void TPexSysButton::Paint(TGPGraphics& G) {
    if (!FImage) return;
    const int imageW = static_cast<int>(FImage->GetWidth()), imageH = static_cast<int>(FImage->GetHeight());
    const int cellW = imageW / kSysButtonCells;
    if (cellW <= 0 || imageH <= 0) return;
    const int cell = Enabled() ? FState : kSysCellDisabled;
    const int srcX = cell * cellW;
    DrawNineGridImage(G, *FImage, srcX, 0, cellW, imageH, srcX + imageW / (2 * kSysButtonCells), imageH, 0, 0,
                      Width(), Height());
}

void TPexSysButton::SetImage(TGPImage* Value) {
    if (Value == FImage) return;
    FImage = Value;
    Invalidate();
}

void TPexSysButton::SetState(int Value) {
    if (Value == FState) return;
    FState = Value;
    Invalidate();
}

void TPexSysButton::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexSysControl::MouseDown(Button, Shift, X, Y);
    if (Button != mbLeft || !Enabled()) return;
    FState = kSysStateDown;
    FPressed = true;
    Invalidate();
}

void TPexSysButton::MouseMove(TShiftState Shift, int X, int Y) {
    TPexSysControl::MouseMove(Shift, X, Y);
    int state = kSysStateHot;
    if (FPressed && ClientRect().Contains(TPoint(X, Y))) state = kSysStateDown;
    SetState(state);
}

void TPexSysButton::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    TPexSysControl::MouseUp(Button, Shift, X, Y);
    if (Button != mbLeft || !FPressed) return;
    FPressed = false;
    FState = kSysStateHot;
    if (ClientRect().Contains(TPoint(X, Y))) {
        Click();
        Invalidate();
    }
}

TPexSysClose::TPexSysClose(TComponent* AOwner) : TPexSysButton(AOwner) {
    const TWndMethod dialogKey = MessageHandler(CM_DIALOGKEY);
    SetMessageHandler(CM_DIALOGKEY, [this, dialogKey](TMessage& m) {
        const bool shift = KeyIsDown(VK_SHIFT) || KeyIsDown(VK_CONTROL) || KeyIsDown(VK_MENU);
        if (m.WParam == VK_ESCAPE && !shift && Enabled() && Visible()) {
            Click();
            m.Result = 1;
            return;
        }
        dialogKey(m);
    });
}

void TPexSysClose::Click() {
    TPexSysButton::Click();
    // The form the button lies on (a form may lie inside another one).
    TCustomForm* form = nullptr;
    for (TControl* c = Parent(); c && !form; c = c->Parent())
        form = dynamic_cast<TCustomForm*>(c);
    if (!form) return;
    if (form->HandleAllocated()) {
        PostMessage(form->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
        return;
    }
    // A form inside another one has no window of its own: the command comes
    // through its widget's queue all the same (and goes with the widget).
    QMetaObject::invokeMethod(
        form->Widget(), [form] { form->Perform(WM_SYSCOMMAND, SC_CLOSE, 0); }, Qt::QueuedConnection);
}

TPexSysIcon::TPexSysIcon(TComponent* AOwner) : TPexSysButton(AOwner) {}

void TPexSysIcon::Paint(TGPGraphics& G) {
    if (FImage) {
        TPexSysButton::Paint(G);
        return;
    }
    const HICON icon = SmallIcon();
    if (!icon) return;
    // The graphics' DC has no world transform: the part's position is its origin there.
    TDC* dc = G.GetHDC();
    if (!dc) return;
    DrawIconEx(*dc, Left(), Top(), icon, kFormIconSize, kFormIconSize);
    G.ReleaseHDC(dc);
}

void TPexSysIcon::Click() {
    TPexSysButton::Click();
    if (TPopupMenu* menu = PopupMenu()) {
        const TPoint p = ClientToScreen(TPoint(0, Height()));
        menu->Popup(p.X, p.Y);
    }
}

TPexSysCaption::TPexSysCaption(TComponent* AOwner) : TPexSysControl(AOwner) {
    // Presses on the caption reach the form, which drags it.
    SetMessageHandler(CM_HITTEST, [](TMessage& m) { m.Result = 0; });
    Font().SetName(kCaptionFontName);
    Font().SetSize(kCaptionFontSize);
    Font().SetCharset(kCaptionCharset);
}

void TPexSysCaption::SetTextColor(ARGB Value) {
    if (Value == FTextColor) return;
    FTextColor = Value;
    Invalidate();
}

void TPexSysCaption::Paint(TGPGraphics& G) {
    if (GetAlpha(FTextColor) == 0 || !Parent()) return;
    const std::string text = Parent()->Caption();
    TDC* dc = G.GetHDC();
    if (!dc) return;
    {
        const int saved = dc->SaveDC();
        dc->MoveWindowOrg(Left(), Top());
        dc->IntersectClipRect(0, 0, Width(), Height());
        TLogFont font = Font().LogFont();
        font.lfHeight = -((Font().Size() * kSkinFontPixelsPerInch + 36) / 72);
        dc->SelectFont(font);
        dc->SetBkMode(TRANSPARENT);
        dc->SetTextColor(SkinColourRef(FTextColor));
        TRect r = ClientRect();
        r.Left += kCaptionTextIndent;
        r.Right += kCaptionTextIndent;
        dc->DrawText(text, r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        dc->RestoreDC(saved);
    }
    G.ReleaseHDC(dc);
}

// --- TPexForm --------------------------------------------------------------------------------

TPexForm::TPexForm(TComponent* AOwner) : TMessageRedirector(AOwner) {
    SetCommonName("TPexForm");
    FIcon = new TPexSysIcon(this);
    FIcon->SetAnchors({akLeft, akTop});
    FClose = new TPexSysClose(this);
    FClose->SetAnchors({akTop, akRight});
    FCaption = new TPexSysCaption(this);
    FCaption->SetAnchors({akLeft, akTop, akRight});
    RegisterHandlers();
}

TPexForm::~TPexForm() {
    Destroying();
    for (auto& corner : FCorners)
        corner.reset();
    FMoving.clear();
    FSnapList.clear();
    delete FIcon;
    delete FClose;
    delete FCaption;
    FBackground.reset();
}

void TPexForm::RegisterHandlers() {
    SetMessageHandler(WM_NCHITTEST, [this](TMessage& m) { HitTest(m); });
    SetMessageHandler(WM_SETCURSOR, [this](TMessage& m) { SetCursorMessage(m); });
    SetMessageHandler(WM_NCLBUTTONDOWN, [this](TMessage& m) { BorderPress(m); });
    SetMessageHandler(WM_SIZING, [this](TMessage& m) { Sizing(m); });
    SetMessageHandler(WM_SIZE, [this](TMessage& m) { SizeChanged(m); });
    SetMessageHandler(WM_LBUTTONDOWN, [this](TMessage& m) { DragPress(m); });
    SetMessageHandler(WM_MOUSEMOVE, [this](TMessage& m) { DragMove(m); });
    SetMessageHandler(WM_LBUTTONUP, [this](TMessage& m) { DragRelease(m); });
    const TWndMethod posChanging = MessageHandler(WM_WINDOWPOSCHANGING);
    SetMessageHandler(WM_WINDOWPOSCHANGING, [this, posChanging](TMessage& m) {
        if (IsDestroying()) return;
        // The skin's bounds stand as the skin gives them.
        if (!FApplyingPosition) {
            m.Result = 0;
            return;
        }
        posChanging(m);
    });
    SetMessageHandler(WM_NCPAINT, [](TMessage& m) { m.Result = 0; });
    SetMessageHandler(WM_SYSCOMMAND, [this](TMessage& m) {
        if ((m.WParam & 0xFFF0) == SC_KEYMENU) {
            m.Result = 0;
            return;
        }
        DefaultHandler(m);
    });
    auto captionFollows = [this](TMessage& m) {
        DefaultHandler(m);
        if (FCaption) FCaption->Invalidate();
    };
    SetMessageHandler(WM_ACTIVATE, captionFollows);
    SetMessageHandler(CM_TEXTCHANGED, captionFollows);
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) { SkinSchema(m); });
    SetMessageHandler(PM_GETGROUPWINDOWS, [this](TMessage& m) { GroupQuery(m); });
}

void TPexForm::SetAttached(TWinControl* Value) {
    if (Value && !dynamic_cast<TCustomForm*>(Value)) throw EAssertionFailed(SAttachToForm);
    TMessageRedirector::SetAttached(Value);
    ArrangeCaptionParts();
}

void TPexForm::Notification(TComponent* AComponent, TOperation Operation) {
    if (Operation == opRemove) {
        if (AComponent == FIcon) FIcon = nullptr;
        if (AComponent == FClose) FClose = nullptr;
        if (AComponent == FCaption) FCaption = nullptr;
        // A group form freed during a drag or a sizing leaves the lists, so
        // that the next mouse move does not reach for it.
        FSnapList.erase(std::remove(FSnapList.begin(), FSnapList.end(), AComponent), FSnapList.end());
        FMoving.erase(std::remove_if(FMoving.begin(), FMoving.end(),
                                     [AComponent](const TMoveRecord& r) { return r.Form == AComponent; }),
                      FMoving.end());
    }
    TMessageRedirector::Notification(AComponent, Operation);
}

void TPexForm::WatchListedForms() {
    for (TWinControl* form : FSnapList)
        if (form) FreeNotification(form);
    for (const TMoveRecord& record : FMoving)
        if (record.Form) FreeNotification(record.Form);
}

bool TPexForm::Zoomed() const {
    TWinControl* form = Attached();
    return form && form->HandleAllocated() && IsZoomed(form->Handle());
}

bool TPexForm::CanSize() const {
    if (!FCanSize || FAbnormal) return false;
    return !Zoomed();
}

bool TPexForm::CanMove() const {
    return FCanMove && !Zoomed();
}

void TPexForm::SetShowIcon(bool Value) {
    if (Value == FShowIcon) return;
    FShowIcon = Value;
    ArrangeCaptionParts();
}

void TPexForm::SetShowClose(bool Value) {
    if (Value == FShowClose) return;
    FShowClose = Value;
    ArrangeCaptionParts();
}

void TPexForm::SetShowCaption(bool Value) {
    if (Value == FShowCaption) return;
    FShowCaption = Value;
    ArrangeCaptionParts();
}

std::vector<TWinControl*> TPexForm::MovingForms() const {
    std::vector<TWinControl*> forms;
    forms.reserve(FMoving.size());
    for (const TMoveRecord& record : FMoving)
        forms.push_back(record.Form);
    return forms;
}

void TPexForm::AdjustStyles(uint32_t& Style, uint32_t& ExStyle, uint32_t& ClassStyle) {
    TMessageRedirector::AdjustStyles(Style, ExStyle, ClassStyle);
    Style = (Style & (WS_MINIMIZE | WS_VISIBLE | WS_MAXIMIZE)) | WS_CLIPSIBLINGS | WS_CLIPCHILDREN |
            WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
}

void TPexForm::ArrangeCaptionParts() {
    TWinControl* form = Attached();
    TPexSysControl* parts[] = {FIcon, FClose, FCaption};
    const bool shown[] = {FShowIcon, FShowClose, FShowCaption};
    for (size_t i = 0; i < std::size(parts); ++i) {
        TPexSysControl* part = parts[i];
        if (!part) continue;
        if (!form) {
            part->SetParent(nullptr);
            continue;
        }
        if (part->Parent() != form) {
            part->SetParent(form);
            part->SendToBack();
        }
        part->SetVisible(shown[i] && !FAbnormal);
    }
}

// --- Painting and the window region ------------------------------------------------------------

void TPexForm::Paint(TGPGraphics& G) {
    TWinControl* form = Attached();
    if (form) {
        const int w = form->Width(), h = form->Height();
        if (FImage) {
            if (!FBackground || static_cast<int>(FBackground->GetWidth()) != w ||
                static_cast<int>(FBackground->GetHeight()) != h)
                RebuildBackground();
            if (FBackground && FBackground->GetLastStatus() == Ok) G.DrawImage(FBackground.get(), 0, 0);
        } else {
            G.FillRectangle(TGPSolidBrush(FBackColor),
                            TGPRectF(0, 0, static_cast<float>(w), static_cast<float>(h)));
        }
    }
    if (OnPaint) OnPaint(G);
}

void TPexForm::RebuildBackground() {
    FBackground.reset();
    TWinControl* form = Attached();
    if (!FImage || !form) return;
    const int w = form->Width(), h = form->Height();
    if (w <= 0 || h <= 0) return;
    FBackground = std::make_unique<TGPBitmap>(w, h, PixelFormat32bppARGB);
    TGPGraphics g(*FBackground);
    DrawTiledNineGridImage(g, *FImage, 0, 0, static_cast<int>(FImage->GetWidth()),
                           static_cast<int>(FImage->GetHeight()), FSeperateX, FSeperateY, FSeperateWidth,
                           FSeperateHeight, 0, 0, form->ClientWidth(), form->ClientHeight());
}

void TPexForm::RebuildCornerRegions() {
    for (auto& corner : FCorners)
        corner.reset();
    if (!FImage) return;
    const int iw = static_cast<int>(FImage->GetWidth()), ih = static_cast<int>(FImage->GetHeight());
    const TRgn transparent = CreateRegionFromImage(*FImage);
    const TRect quarters[4] = {Rect(0, 0, FSeperateX, FSeperateY), Rect(FSeperateX, 0, iw, FSeperateY),
                               Rect(0, FSeperateY, FSeperateX, ih), Rect(FSeperateX, FSeperateY, iw, ih)};
    for (int i = 0; i < 4; ++i) {
        auto corner = std::make_unique<TRgn>();
        if (corner->Combine(transparent, TRgn(quarters[i]), RGN_AND) != NULLREGION && !corner->IsEmpty())
            FCorners[i] = std::move(corner);
    }
}

void TPexForm::SizeChanged(TMessage& Message) {
    TWinControl* form = Attached();
    if (form && form->HandleAllocated() && FImage) {
        const int w = LOWORD(static_cast<uintptr_t>(Message.LParam));
        const int h = HIWORD(static_cast<uintptr_t>(Message.LParam));
        const int iw = static_cast<int>(FImage->GetWidth()), ih = static_cast<int>(FImage->GetHeight());
        const TRgn whole(Rect(0, 0, w, h));
        TRgn region(Rect(0, 0, w, h));
        const TPoint shifts[4] = {{0, 0}, {w - iw, 0}, {0, h - ih}, {w - iw, h - ih}};
        for (int i = 0; i < 4; ++i) {
            if (!FCorners[i]) continue;
            TRgn corner = *FCorners[i];
            corner.Offset(shifts[i].X, shifts[i].Y);
            TRgn rest;
            rest.Combine(region, corner, RGN_DIFF);
            region = rest;
        }
        SetWindowRgn(form->Handle(), region.Equal(whole) ? nullptr : &region, true);
    }
    DefaultHandler(Message);
}

// --- The border: hit test, cursors, sizing ----------------------------------------------------

void TPexForm::HitTest(TMessage& Message) {
    Message.Result = HTNOWHERE;
    TWinControl* form = Attached();
    // A form inside another one takes the mouse without a window of its own.
    if (!form || (!form->HandleAllocated() && !form->Parent())) return;
    const TPoint p = form->ScreenToClient(LParamToPoint(Message.LParam));
    const int w = form->Width(), h = form->Height(), b = kFormSizingBorder;
    if (CanSize()) {
        struct TZone {
            TRect Area;
            LRESULT Code;
        };
        const TZone zones[] = {
            {EdgesOf(0, 0, b, b), HTTOPLEFT},
            {EdgesOf(w - b, 0, b, b), HTTOPRIGHT},
            {EdgesOf(w - b, h - b, b, b), HTBOTTOMRIGHT},
            {EdgesOf(0, h - b, b, b), HTBOTTOMLEFT},
            {EdgesOf(0, 0, w, b), HTTOP},
            {EdgesOf(0, h - b, w, b), HTBOTTOM},
            {EdgesOf(0, 0, b, h), HTLEFT},
            {EdgesOf(w - b, 0, b, h), HTRIGHT},
        };
        for (const TZone& zone : zones)
            if (zone.Area.Contains(p)) {
                Message.Result = zone.Code;
                return;
            }
    }
    if (EdgesOf(0, 0, w, h).Contains(p)) Message.Result = HTCLIENT;
}

void TPexForm::SetCursorMessage(TMessage& Message) {
    if (!CanSize()) {
        DefaultHandler(Message);
        return;
    }
    const auto ht = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(Message.LParam)));
    TCursor cursor = crDefault;
    switch (ht) {
    case HTLEFT:
    case HTRIGHT:
        cursor = crSizeWE;
        break;
    case HTTOP:
    case HTBOTTOM:
        cursor = crSizeNS;
        break;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
        cursor = crSizeNWSE;
        break;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT:
        cursor = crSizeNESW;
        break;
    default:
        Message.Result = 0;
        DefaultHandler(Message);
        return;
    }
    Platform::SetCursor(cursor);
    Message.Result = 1;
}

void TPexForm::BorderPress(TMessage& Message) {
    const auto ht = static_cast<LRESULT>(Message.WParam);
    TWinControl* form = Attached();
    if (ht < HTLEFT || ht > HTBOTTOMRIGHT || !form || !form->HandleAllocated()) return;
    FSnapList.clear();
    if (OnGetGroupForm) OnGetGroupForm(this, FSnapList);
    WatchListedForms();
    FSizing = true;
    const TFinally sizingEnds([this] { FSizing = false; });
    Message.Result =
        form->Perform(WM_SYSCOMMAND, SC_SIZE | static_cast<WPARAM>(ht - kHitToSizeEdge), Message.LParam);
}

void TPexForm::Sizing(TMessage& Message) {
    auto* r = reinterpret_cast<TRect*>(Message.LParam);
    const auto edge = Message.WParam;
    if (!r) return;
    const bool left = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
    const bool right = edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT;
    const bool top = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;
    const bool bottom = edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT;
    const int d = kFormSnapDistance;
    for (TWinControl* group : FSnapList) {
        if (!group) continue;
        const TRect g = group->BoundsRect();
        const int c = EdgeContact(g, *r, d);
        if (c == 0) continue;
        // Top and bottom first, then left and right, as the corner edges combine them.
        if (top) {
            if ((c == 1 || c == 2) && Within(r->Top, g.Top, d))
                r->Top = g.Top;
            else if (c == 4)
                r->Top = g.Bottom;
        }
        if (bottom) {
            if ((c == 1 || c == 2) && Within(r->Bottom, g.Bottom, d))
                r->Bottom = g.Bottom;
            else if (c == 3)
                r->Bottom = g.Top;
        }
        if (left) {
            if (c == 2)
                r->Left = g.Right;
            else if ((c == 3 || c == 4) && Within(r->Left, g.Left, d))
                r->Left = g.Left;
        }
        if (right) {
            if (c == 1)
                r->Right = g.Left;
            else if ((c == 3 || c == 4) && Within(r->Right, g.Right, d))
                r->Right = g.Right;
        }
    }
    if (FImage) {
        const int iw = static_cast<int>(FImage->GetWidth()), ih = static_cast<int>(FImage->GetHeight());
        if (left && r->Right - iw < r->Left) r->Left = r->Right - iw;
        if (right && r->Right < r->Left + iw) r->Right = r->Left + iw;
        if (top && r->Bottom - ih < r->Top) r->Top = r->Bottom - ih;
        if (bottom && r->Bottom < r->Top + ih) r->Bottom = r->Top + ih;
    }
    Message.Result = 1;
}

// --- Dragging ---------------------------------------------------------------------------------

void TPexForm::ClearMoving() {
    FMoving.clear();
    FSnapList.clear();
}

void TPexForm::DragPress(TMessage& Message) {
    TWinControl* form = Attached();
    if (!form) return;
    const TPoint p = LParamToPoint(Message.LParam);
    // A windowless child under the point takes its own press.
    if (form->ControlAtPos(p, false)) return;
    DefaultHandler(Message);
    if (!CanMove() || Attached() != form) return;
    FDragging = true;
    FPressPoint = p;
    FPressBounds = form->BoundsRect();
    ClearMoving();
    auto touchesMoving = [this](const TRect& bounds) {
        return std::any_of(FMoving.begin(), FMoving.end(),
                           [&](const TMoveRecord& r) { return EdgeContact(bounds, r.Bounds, 0) != 0; });
    };
    if (OnGetGroupForm) {
        std::vector<TWinControl*> group;
        OnGetGroupForm(this, group);
        group.erase(std::remove(group.begin(), group.end(), form), group.end());
        if (FGroupMove) {
            for (auto i = group.size(); i-- > 0;) {
                TWinControl* g = group[i];
                if (!g || !g->Visible() || EdgeContact(FPressBounds, g->BoundsRect(), 0) == 0) continue;
                FMoving.push_back({g, g->BoundsRect()});
                group.erase(group.begin() + static_cast<std::ptrdiff_t>(i));
            }
            // Every group form connected to the form through touching visible forms moves too.
            for (bool added = true; added;) {
                added = false;
                for (auto i = group.size(); i-- > 0;) {
                    TWinControl* g = group[i];
                    if (!g || !g->Visible() || !touchesMoving(g->BoundsRect())) continue;
                    FMoving.push_back({g, g->BoundsRect()});
                    group.erase(group.begin() + static_cast<std::ptrdiff_t>(i));
                    added = true;
                }
            }
        }
        FSnapList = std::move(group);
    }
    if (OnGetSnapedForm) {
        std::vector<TWinControl*> snapped;
        OnGetSnapedForm(this, snapped);
        snapped.erase(std::remove(snapped.begin(), snapped.end(), form), snapped.end());
        for (TWinControl* s : snapped) {
            if (!s || touchesMoving(s->BoundsRect())) continue;
            FMoving.push_back({s, s->BoundsRect()});
        }
    }
    WatchListedForms();
    form->SetMouseCapture(true);
}

void TPexForm::DragMove(TMessage& Message) {
    TWinControl* form = Attached();
    if (!FDragging || !form) {
        DefaultHandler(Message);
        return;
    }
    if (!form->HandleAllocated()) return;
    const TPoint p = LParamToPoint(Message.LParam);
    const TRect current = form->BoundsRect();
    TRect r = OffsetRect(current, p.X - FPressPoint.X, p.Y - FPressPoint.Y);
    const int d = kFormSnapDistance;
    for (TWinControl* g : FSnapList) {
        if (!g || !g->Visible()) continue;
        const TRect gb = g->BoundsRect();
        const int c = EdgeContact(r, gb, d);
        switch (c) {
        case 1:
            r = OffsetRect(r, gb.Right - r.Left, 0);
            break;
        case 2:
            r = OffsetRect(r, gb.Left - r.Right, 0);
            break;
        case 3:
            r = OffsetRect(r, 0, gb.Bottom - r.Top);
            break;
        case 4:
            r = OffsetRect(r, 0, gb.Top - r.Bottom);
            break;
        default:
            continue;
        }
        if (c == 1 || c == 2) {
            if (Within(r.Top, gb.Top, d))
                r = OffsetRect(r, 0, gb.Top - r.Top);
            else if (Within(r.Bottom, gb.Bottom, d))
                r = OffsetRect(r, 0, gb.Bottom - r.Bottom);
        } else {
            if (Within(r.Left, gb.Left, d))
                r = OffsetRect(r, gb.Left - r.Left, 0);
            else if (Within(r.Right, gb.Right, d))
                r = OffsetRect(r, gb.Right - r.Right, 0);
        }
    }
    const int dx = r.Left - FPressBounds.Left, dy = r.Top - FPressBounds.Top;
    if (OnDraging) {
        bool canDrag = true;
        OnDraging(form, canDrag, r.Left - current.Left, r.Top - current.Top);
        if (!canDrag) return;
    }
    TDeferWindowPos batch;
    batch.Add(form->Handle(), 0, r.Left, r.Top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    for (const TMoveRecord& record : FMoving) {
        if (!record.Form || !record.Form->HandleAllocated()) continue;
        batch.Add(record.Form->Handle(), 0, record.Bounds.Left + dx, record.Bounds.Top + dy, 0, 0,
                  SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    batch.End();
}

void TPexForm::DragRelease(TMessage& Message) {
    if (!FDragging) {
        DefaultHandler(Message);
        return;
    }
    FDragging = false;
    ReleaseCapture();
}

void TPexForm::GroupQuery(TMessage& Message) {
    Message.Result = 1;
    TWinControl* form = Attached();
    auto* handles = reinterpret_cast<std::vector<HWND>*>(Message.WParam);
    if (!handles || !form || !form->HandleAllocated()) return;
    handles->push_back(form->Handle());
    if (!OnGetGroupForm) return;
    std::vector<TWinControl*> group;
    OnGetGroupForm(this, group);
    const TRect bounds = form->BoundsRect();
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
        TWinControl* g = *it;
        if (!g || g == form || !g->Visible() || !g->HandleAllocated()) continue;
        if (EdgeContact(bounds, g->BoundsRect(), 0) != 0) handles->push_back(g->Handle());
    }
}

// --- Skin -------------------------------------------------------------------------------------

void TPexForm::SkinSchema(TMessage& Message) {
    auto* query = reinterpret_cast<TSkinSchemaQuery*>(Message.WParam);
    TWinControl* form = Attached();
    if (!query || !form) return;
    query->Name = FormShortString(form->Name());
    query->ClassName = FormShortString(CommonName());
    query->Supported = false;
    std::vector<std::string> local;
    std::vector<std::string>& keys = query->Keys ? *query->Keys : local;
    for (const char* key : {kFormKeyImage, kFormKeySeperateX, kFormKeySeperateY, kFormKeyBackColor,
                            kFormKeyMargins, kFormKeyPosition, kKeyCloseImage, kKeyIcon, kKeyCaption,
                            kKeyCaptionOffSet, kKeySeperateWidth, kKeySeperateHeight, kKeyAllowHideWidget})
        keys.push_back(key);
    if (OnSaveSkinSchema) OnSaveSkinSchema(this, keys);
    Message.Result = 1;
}

void TPexForm::ApplyBounds(TSkinManager* Manager, TGPRect Bounds) {
    TWinControl* form = Attached();
    FApplyingPosition = false;
    const TFinally applied([this] { FApplyingPosition = true; });
    if (OnChangSkinPos) OnChangSkinPos(Manager, Bounds);
    form->SetBounds(Bounds.X, Bounds.Y, Bounds.Width, Bounds.Height);
}

void TPexForm::ReadCaptionImages(const TSkinItem& Item) {
    TGPImage* image = nullptr;
    if (FClose) FClose->SetImage(Item.GetImage(kKeyCloseImage, image) ? image : nullptr);
    image = nullptr;
    if (FIcon) FIcon->SetImage(Item.GetImage(kKeyIcon, image) ? image : nullptr);
    ARGB colour = 0;
    if (FCaption) FCaption->SetTextColor(Item.GetColor(kKeyCaption, colour) ? colour : 0);
}

void TPexForm::LayoutCaptionParts(const TSkinItem& Item, int NewWidth) {
    TWinControl* form = Attached();
    TPadding& padding = form->Padding();
    ReadCaptionImages(Item);
    if (FClose && FClose->Image()) {
        const int cw = static_cast<int>(FClose->Image()->GetWidth()) / kSysButtonCells;
        const int ch = static_cast<int>(FClose->Image()->GetHeight());
        FClose->SetBounds(NewWidth - padding.Right() - cw, (padding.Top() - ch) / 2, cw, ch);
    }
    if (FIcon)
        FIcon->SetBounds(padding.Left(), (padding.Top() - kFormIconSize) / 2, kFormIconSize, kFormIconSize);
    if (FCaption) {
        const int left = padding.Left() + IntegerKey(Item, kKeyCaptionOffSet, 0) +
                         (FShowIcon && FIcon ? FIcon->Width() : 0);
        const int width = NewWidth - padding.Right() - left - (FShowClose && FClose ? FClose->Width() : 0);
        FCaption->SetBounds(left, 0, width, padding.Top());
    }
}

void TPexForm::SkinChanged(TMessage& Message) {
    TWinControl* form = Attached();
    if (!form) return;
    auto* manager = reinterpret_cast<TSkinManager*>(Message.WParam);
    const bool reposition = Message.LParam != 0;
    if (reposition) {
        FImage = nullptr;
        if (FIcon) FIcon->SetImage(nullptr);
        if (FClose) FClose->SetImage(nullptr);
    }
    std::unique_ptr<TSkinItem> item = manager ? manager->FindSkinItem(form, CommonName()) : nullptr;
    if (!item) {
        if (OnSkinChanged) OnSkinChanged(manager, nullptr, reposition);
        ForwardSkinMessage(form, Message);
        if (OnSkinChangeAfter) OnSkinChangeAfter(manager, nullptr, reposition);
        RebuildBackground();
        return;
    }
    std::exception_ptr failure;
    try {
        const bool visible = form->HandleAllocated() && IsWindowVisible(form->Handle());
        constexpr UINT kKeepPlace = SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE;
        if (reposition && visible) SetWindowPos(form->Handle(), 0, 0, 0, 0, 0, SWP_HIDEWINDOW | kKeepPlace);
        try {
            TGPImage* image = nullptr;
            FImage = item->GetImage(kFormKeyImage, image) ? image : nullptr;
            FSeperateX = IntegerKey(*item, kFormKeySeperateX, 0);
            FSeperateY = IntegerKey(*item, kFormKeySeperateY, 0);
            FSeperateWidth = IntegerKey(*item, kKeySeperateWidth, 1);
            FSeperateHeight = IntegerKey(*item, kKeySeperateHeight, 1);
            bool abnormal = false;
            FAbnormal = item->GetBool(kKeyAbnormal, abnormal) && abnormal;
            RebuildCornerRegions();
            ARGB colour = 0;
            FBackColor = item->GetColor(kFormKeyBackColor, colour)
                             ? colour
                             : ColorToARGB(form->Color(), kFormOpaqueAlpha);
            if (reposition) {
                TPadding& padding = form->Padding();
                TRect delta;
                TRect margins;
                {
                    // The form realigns once its new bounds are in place, not now.
                    auto onChange = std::move(padding.OnChange);
                    padding.OnChange = nullptr;
                    const TFinally restore([&] { padding.OnChange = std::move(onChange); });
                    if (item->GetRect(kFormKeyMargins, margins)) {
                        if (FExcludePadding)
                            delta = Rect(margins.Left - padding.Left(), margins.Top - padding.Top(),
                                         margins.Right - padding.Right(), margins.Bottom - padding.Bottom());
                        padding.SetBounds(margins.Left, margins.Top, margins.Right, margins.Bottom);
                    }
                }
                form->DisableAlign();
                {
                    const TFinally realign([form] { form->EnableAlign(); });
                    TRect position;
                    if (item->GetRect(kFormKeyPosition, position)) {
                        // x, y, width, height as written.
                        ApplyBounds(manager,
                                    TGPRect(position.Left, position.Top, position.Right, position.Bottom));
                    } else {
                        // The client area keeps its size around the new margins.
                        const TGPRect bounds(form->Left() - delta.Left, form->Top() - delta.Top,
                                             form->Width() + delta.Left + delta.Right,
                                             form->Height() + delta.Top + delta.Bottom);
                        if (bounds.Width != form->Width() || bounds.Height != form->Height()) {
                            ApplyBounds(manager, bounds);
                            const std::vector<TControl*> children = form->ControlList();
                            for (TControl* child : children)
                                child->SetBounds(child->Left() + delta.Left, child->Top() + delta.Top,
                                                 child->Width(), child->Height());
                        }
                    }
                }
                ArrangeCaptionParts();
                LayoutCaptionParts(*item, form->Width());
                if (OnSkinChanged) OnSkinChanged(manager, item.get(), true);
                ForwardSkinMessage(form, Message);
                form->Perform(WM_SIZE, SIZE_RESTORED, MAKELPARAM(form->Width(), form->Height()));
            } else {
                ReadCaptionImages(*item);
                if (OnSkinChanged) OnSkinChanged(manager, item.get(), false);
                ForwardSkinMessage(form, Message);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (!reposition)
            form->Invalidate();
        else if (visible && form->HandleAllocated())
            SetWindowPos(form->Handle(), 0, 0, 0, 0, 0, SWP_SHOWWINDOW | kKeepPlace);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    try {
        if (OnSkinChangeAfter) OnSkinChangeAfter(manager, item.get(), reposition);
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    item.reset();
    RebuildBackground();
    if (failure) std::rethrow_exception(failure);
}

TPexForm* AttachSkinnedFrame(Platform::TForm* Form, const char* CommonName) {
    auto* frame = new TPexForm(Form);
    frame->SetCommonName(CommonName);
    frame->SetCanSize(false);
    frame->SetAttached(Form);
    TSkinManager* skins = SkinManager();
    skins->RegisterControl(frame, false);
    if (skins->GetCurrentSkin()) ApplySkinToRedirector(frame, skins, true);
    return frame;
}
