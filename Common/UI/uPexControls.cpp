#include "uPexControls.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QPainter>
#include <QRect>
#include <QWidget>

#include "Platform/Base/Exceptions.h"
#include "Platform/Win/Messages.h"
#include "uPexGraphic.h"
#include "uPexSkins.h"

using namespace Platform;

namespace {

constexpr const char* SCannotAttachToPexWinControl = "TMessageRedirector Can not attach to TPexWinControl.";
constexpr const char* SApplySkinWithoutControl = "uPexControls: ApplySkinToControl without a control";
constexpr const char* SPaintWithoutGraphics = "uPexControls: PM_PAINT without a graphics";
constexpr const char* SPaintWithoutDC = "uPexControls: PaintParentBackground without a DC";
constexpr const char* SPaintWithoutWindow = "uPexControls: WM_PAINT with neither a DC nor a window";
constexpr const char* SUpdateStylesWithoutWindow =
    "uPexControls: UpdateStyles without an attached window with a handle";
constexpr const char* SPaintBufferedWithoutControl = "uPexControls: PaintBuffered without a control";

// The skin keys every control reads in ApplySkinToControl.
constexpr const char* kKeyPosition = "Position";
constexpr const char* kKeyAnchors = "Anchors";
constexpr const char* kKeyHide = "Hide";
// The keys a redirector reads, in the order PM_SKINSCHEMA lists them.
constexpr const char* kControlKeyImage = "Image";
constexpr const char* kKeySeperateX = "SeperateX";
constexpr const char* kKeySeperateY = "SeperateY";
constexpr const char* kControlKeyBackColor = "BackColor";
constexpr const char* kKeyMargins = "Margins";
constexpr const char* kControlKeyForceOrignalImage = "ForceOrignalImage";
constexpr const char* kKeyForceOrignalColor = "ForceOrignalColor";

// The names in a TSkinSchemaQuery are short strings.
constexpr size_t kShortStringLimit = 255;
constexpr uint8_t kOpaqueAlpha = 0xFF;

void Check(bool condition, const char* message) {
    if (!condition) throw EAssertionFailed(message);
}

// At most 255 bytes, not cut inside a UTF-8 sequence.
std::string ShortString(const std::string& text) {
    if (text.size() <= kShortStringLimit) return text;
    size_t n = kShortStringLimit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

void FillSchema(TSkinSchemaQuery& Query, const std::string& Name, const std::string& ClassName,
                std::initializer_list<const char*> Keys) {
    Query.Name = ShortString(Name);
    Query.ClassName = ShortString(ClassName);
    if (Query.Keys)
        for (const char* key : Keys)
            Query.Keys->push_back(key);
    Query.Supported = true;
}

// A skin rectangle key holds four integers, which GetRect hands over as
// they are written, in Left, Top, Right and Bottom: the left and top, then a
// size ("Position") or the right and bottom margins ("Margins").
struct TFourInts {
    int A = 0, B = 0, C = 0, D = 0;
};

bool ReadFourInts(const TSkinItem& Item, const std::string& Key, TFourInts& Value) {
    TRect r;
    if (!Item.GetRect(Key, r)) return false;
    Value = {r.Left, r.Top, r.Right, r.Bottom};
    return true;
}

bool IsWindowedControl(const TControl* Control) {
    return dynamic_cast<const TWinControl*>(Control) != nullptr;
}

// A TPexWinControl with Transparent, or a window whose redirector has Transparent.
bool IsTransparentWindow(TWinControl* Control) {
    if (auto* pex = dynamic_cast<TPexWinControl*>(Control)) return pex->Transparent();
    TMessageRedirector* redirector = FindRedirector(Control);
    return redirector && redirector->Transparent();
}

// Qt's paint of the control's own widget: Qt has already composed what
// lies behind a widget that does not fill its background, so painting it
// again would blend semi-transparent parents twice.
bool IsOwnPaint(TWinControl* Control, TDC& DC) {
    return !DC.Bitmap() && DC.Painter().device() == Control->Widget();
}

// Keeps the opposite edge where it was asked to be when the size limits
// change a size that moves the left or top edge.
void CompensateSize(TControl* Control, TMessage& Message, const TWndMethod& Inherited) {
    auto* wp = reinterpret_cast<WINDOWPOS*>(Message.LParam);
    if (!wp) {
        Inherited(Message);
        return;
    }
    const int x = wp->x, y = wp->y, cx = wp->cx, cy = wp->cy;
    Inherited(Message);
    if (wp->flags & SWP_NOSIZE) return;
    if (wp->cx != cx && x != Control->Left()) wp->x = x + (cx - wp->cx);
    if (wp->cy != cy && y != Control->Top()) wp->y = y + (cy - wp->cy);
}

// Restores a DC's state when the scope ends.
class TSavedDC {
public:
    explicit TSavedDC(TDC& DC) : FDC(DC), FLevel(DC.SaveDC()) {}
    ~TSavedDC() { FDC.RestoreDC(FLevel); }
    TSavedDC(const TSavedDC&) = delete;
    TSavedDC& operator=(const TSavedDC&) = delete;

private:
    TDC& FDC;
    int FLevel;
};

// Gives a child csPaintCopy while its parent is painted as a copy.
class TPaintCopyScope {
public:
    TPaintCopyScope(TControl* Child, bool PaintCopy)
        : FChild(Child), FSet(PaintCopy && !Child->ControlState().Contains(csPaintCopy)) {
        if (FSet) FChild->SetControlState(FChild->ControlState().Include(csPaintCopy));
    }
    ~TPaintCopyScope() {
        if (FSet) FChild->SetControlState(FChild->ControlState().Exclude(csPaintCopy));
    }
    TPaintCopyScope(const TPaintCopyScope&) = delete;
    TPaintCopyScope& operator=(const TPaintCopyScope&) = delete;

private:
    TControl* FChild;
    bool FSet;
};

// Keeps a windowed control's alignment off for the scope.
class TAlignDisabled {
public:
    explicit TAlignDisabled(TControl* Control) : FWin(dynamic_cast<TWinControl*>(Control)) {
        if (FWin) FWin->DisableAlign();
    }
    ~TAlignDisabled() {
        if (FWin) FWin->EnableAlign();
    }
    TAlignDisabled(const TAlignDisabled&) = delete;
    TAlignDisabled& operator=(const TAlignDisabled&) = delete;

private:
    TWinControl* FWin;
};

TGPRectF BoundsF(const TControl* Control) {
    return TGPRectF(static_cast<float>(Control->Left()), static_cast<float>(Control->Top()),
                    static_cast<float>(Control->Width()), static_cast<float>(Control->Height()));
}

TGPRectF SizeF(int Width, int Height) {
    return TGPRectF(0, 0, static_cast<float>(Width), static_cast<float>(Height));
}

TGPGraphics& PaintGraphics(const TMessage& Message) {
    Check(Message.WParam != 0, SPaintWithoutGraphics);
    return *reinterpret_cast<TGPGraphics*>(Message.WParam);
}

} // namespace

// The skin filter of both base classes: true when the message was taken
// here (a skin change, or a skin message while skins are off), false when
// it goes on to the inherited handling.
static bool FilterSkinMessage(TControl* Control, bool SkinEnabled, TMessage& Message) {
    if (Message.Msg != PM_SKINCHANGED && Message.Msg != PM_SKINSCHEMA) return false;
    if (!SkinEnabled) return true;
    if (Message.Msg == PM_SKINSCHEMA) return false;
    Control->Dispatch(Message);
    ApplySkinToControl(Control, Message);
    return true;
}

// --- TPexControl -----------------------------------------------------------------------------

TPexControl::TPexControl(TComponent* AOwner) : TControl(AOwner) {
    Font().SetPixelsPerInch(kSkinFontPixelsPerInch);
    SetMessageHandler(CM_HITTEST, [this](TMessage& m) {
        m.Result = 1;
        if (!FPixelHitTest) return;
        // Paint the one pixel under the point; a fully transparent one lets the point through.
        const TPoint p = LParamToPoint(m.LParam);
        TGPBitmap pixel(1, 1, PixelFormat32bppARGB);
        {
            TGPGraphics g(pixel);
            g.TranslateTransform(static_cast<float>(-p.X), static_cast<float>(-p.Y));
            Paint(g);
        }
        ARGB colour = 0;
        if (pixel.GetPixel(0, 0, colour) == Ok && GetAlpha(colour) == 0) m.Result = 0;
    });
    SetMessageHandler(PM_PAINT, [this](TMessage& m) { Paint(PaintGraphics(m)); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) {
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query) return;
        FillSchema(*query, Name(), ClassName(), {kKeyPosition, kKeyAnchors, kKeyHide});
        m.Result = 1;
    });
    // A parent that is no Pex control paints its windowless children through its DC.
    SetMessageHandler(WM_PAINT, [this](TMessage& m) {
        if (!m.WParam) return;
        TGPGraphics g(*reinterpret_cast<TDC*>(m.WParam));
        Paint(g);
    });
    const TWndMethod inherited = MessageHandler(WM_WINDOWPOSCHANGING);
    SetMessageHandler(WM_WINDOWPOSCHANGING,
                      [this, inherited](TMessage& m) { CompensateSize(this, m, inherited); });
}

void TPexControl::Paint(TGPGraphics&) {}

void TPexControl::WndProc(TMessage& Message) {
    if (FilterSkinMessage(this, FSkinEnabled, Message)) return;
    TControl::WndProc(Message);
}

void TPexControl::Invalidate() {
    TControl::Invalidate();
    TWinControl* parent = Parent();
    if (!parent || !Visible()) return;
    const TRect bounds = BoundsRect();
    // Transparent windows over the control show it through, so their part over it is stale too.
    const std::vector<TControl*> siblings = parent->ControlList();
    for (auto it = siblings.rbegin(); it != siblings.rend(); ++it) {
        auto* sibling = dynamic_cast<TWinControl*>(*it);
        if (!sibling) break;
        if (!sibling->Visible()) continue;
        TRect overlap;
        if (!IntersectRect(overlap, bounds, sibling->BoundsRect())) continue;
        if (!IsTransparentWindow(sibling)) continue;
        overlap = OffsetRect(overlap, -sibling->Left(), -sibling->Top());
        sibling->Widget()->update(QRect(overlap.Left, overlap.Top, overlap.Width(), overlap.Height()));
    }
}

// --- TPexWinControl --------------------------------------------------------------------------

TPexWinControl::TPexWinControl(TComponent* AOwner) : TWinControl(AOwner) {
    Font().SetPixelsPerInch(kSkinFontPixelsPerInch);
    SetMessageHandler(PM_PAINT, [this](TMessage& m) { Paint(PaintGraphics(m)); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) {
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query) return;
        FillSchema(*query, Name(), ClassName(), {kKeyPosition, kKeyAnchors, kKeyHide});
        m.Result = 1;
    });
    SetMessageHandler(WM_PAINT, [this](TMessage& m) {
        PaintBuffered(this, reinterpret_cast<TDC*>(m.WParam), [this](TDC& dc) {
            // Through PM_PAINT, so that handlers of descendants may take over.
            PaintWithChildren(this, dc,
                              [this](TGPGraphics& g) { Perform(PM_PAINT, reinterpret_cast<WPARAM>(&g)); });
        });
    });
    SetMessageHandler(WM_ERASEBKGND, [](TMessage& m) { m.Result = 1; });
    SetMessageHandler(WM_NCHITTEST, [](TMessage& m) { m.Result = HTCLIENT; });
    const TWndMethod inherited = MessageHandler(WM_WINDOWPOSCHANGING);
    SetMessageHandler(WM_WINDOWPOSCHANGING,
                      [this, inherited](TMessage& m) { CompensateSize(this, m, inherited); });
}

void TPexWinControl::Paint(TGPGraphics&) {}

void TPexWinControl::WndProc(TMessage& Message) {
    if (FilterSkinMessage(this, FSkinEnabled, Message)) return;
    TWinControl::WndProc(Message);
    if (Message.Msg == PM_ADJUSTSIZE) AdjustSize();
}

bool TPexWinControl::CanAutoSize(int& NewWidth, int& NewHeight) {
    if (AutoSize() && ControlCount() == 0) return true;
    return TWinControl::CanAutoSize(NewWidth, NewHeight);
}

// --- TMessageRedirector ----------------------------------------------------------------------

TMessageRedirector::TMessageRedirector(TComponent* AOwner) : TComponent(AOwner) {
    SetMessageHandler(WM_CREATE, [this](TMessage& m) {
        UpdateStyles();
        m.Result = 0;
    });
    SetMessageHandler(WM_ERASEBKGND, [](TMessage& m) { m.Result = 1; });
    SetMessageHandler(WM_NCHITTEST, [this](TMessage& m) {
        m.Result = HTCLIENT;
        if (!FTransparent || !FAttached) return;
        // Only the windowless children take the mouse; elsewhere it reaches the window below.
        const TPoint p = FAttached->ScreenToClient(LParamToPoint(m.LParam));
        const std::vector<TControl*>& children = FAttached->ControlList();
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            const TControl* child = *it;
            if (IsWindowedControl(child)) continue;
            if (child->Visible() && child->BoundsRect().Contains(p)) return;
        }
        m.Result = HTTRANSPARENT;
    });
    SetMessageHandler(WM_PAINT, [this](TMessage& m) {
        auto* dc = reinterpret_cast<TDC*>(m.WParam);
        Check(dc || FAttached, SPaintWithoutWindow);
        if (!FAttached) return;
        TWinControl* attached = FAttached;
        PaintBuffered(attached, dc, [this, attached](TDC& target) {
            PaintWithChildren(attached, target, [this](TGPGraphics& g) { Paint(g); });
        });
    });
    SetMessageHandler(PM_GETREDIRECTOR, [this](TMessage& m) {
        if (m.WParam) *reinterpret_cast<TMessageRedirector**>(m.WParam) = this;
        m.Result = FSavedWindowProc ? 1 : 0;
    });
    SetMessageHandler(PM_PAINT, [this](TMessage& m) { Paint(PaintGraphics(m)); });
    SetMessageHandler(PM_SKINCHANGED, [this](TMessage& m) { SkinChanged(m); });
    SetMessageHandler(PM_SKINSCHEMA, [this](TMessage& m) {
        auto* query = reinterpret_cast<TSkinSchemaQuery*>(m.WParam);
        if (!query || !FAttached) return;
        FillSchema(*query, FAttached->Name(), FCommonName,
                   {kControlKeyImage, kKeySeperateX, kKeySeperateY, kControlKeyBackColor, kKeyMargins,
                    kControlKeyForceOrignalImage, kKeyForceOrignalColor});
        m.Result = 1;
    });
    SetMessageHandler(WM_WINDOWPOSCHANGING, [this](TMessage& m) {
        if (FSizing && FAttached)
            CompensateSize(FAttached, m, [this](TMessage& inner) { DefaultHandler(inner); });
        else
            DefaultHandler(m);
    });
}

TMessageRedirector::~TMessageRedirector() {
    Destroying();
    Detach();
}

void TMessageRedirector::SetAttached(TWinControl* Value) {
    if (Value == FAttached) return;
    Detach();
    if (!Value) return;
    Check(dynamic_cast<TPexWinControl*>(Value) == nullptr, SCannotAttachToPexWinControl);
    // One redirector per window: a second one would leave two links in the chain.
    if (TMessageRedirector* previous = FindRedirector(Value); previous && previous != this)
        previous->SetAttached(nullptr);
    if (Value->Font().PixelsPerInch() != kSkinFontPixelsPerInch)
        Value->Font().SetPixelsPerInch(kSkinFontPixelsPerInch);
    FSavedWindowProc = Value->WindowProc;
    Value->WindowProc = [this](TMessage& m) { WindowProc(m); };
    FAttached = Value;
    Value->SetDoubleBuffered(true);
    FreeNotification(Value);
    if (Value->HandleAllocated()) UpdateStyles();
}

void TMessageRedirector::Detach() {
    if (!FAttached) return;
    TWinControl* old = FAttached;
    FAttached = nullptr;
    TWndMethod saved = std::move(FSavedWindowProc);
    FSavedWindowProc = nullptr;
    old->WindowProc = std::move(saved);
    RemoveFreeNotification(old);
}

void TMessageRedirector::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == FAttached) Detach();
}

void TMessageRedirector::WindowProc(TMessage& Message) {
    Dispatch(Message);
}

void TMessageRedirector::DefaultHandler(TMessage& Message) {
    if (!FAttached || !FSavedWindowProc) return;
    // A handler further down may detach this redirector; the call runs from a copy.
    const TWndMethod saved = FSavedWindowProc;
    saved(Message);
}

void TMessageRedirector::SetTransparent(bool value) {
    FTransparent = value;
    if (FAttached && FAttached->HandleAllocated()) UpdateStyles();
}

void TMessageRedirector::UpdateStyles() {
    Check(FAttached && FAttached->HandleAllocated(), SUpdateStylesWithoutWindow);
    const uint32_t classStyle = FAttached->ClassStyle();
    const uint32_t style = FAttached->WindowStyle();
    const uint32_t exStyle = FAttached->WindowExStyle();
    uint32_t newClassStyle = classStyle, newStyle = style, newExStyle = exStyle;
    AdjustStyles(newStyle, newExStyle, newClassStyle);
    if (newClassStyle != classStyle) FAttached->SetClassStyle(newClassStyle);
    if (newStyle != style) FAttached->SetWindowStyle(newStyle);
    if (newExStyle != exStyle) FAttached->SetWindowExStyle(newExStyle);
}

void TMessageRedirector::AdjustStyles(uint32_t&, uint32_t&, uint32_t& ClassStyle) {
    ClassStyle |= CS_VREDRAW | CS_HREDRAW;
}

void TMessageRedirector::Paint(TGPGraphics& G) {
    if (FAttached) {
        const int w = FAttached->ClientWidth(), h = FAttached->ClientHeight();
        if (FImage) {
            DrawNineGridImage(G, *FImage, 0, 0, static_cast<int>(FImage->GetWidth()),
                              static_cast<int>(FImage->GetHeight()), FSeperateX, FSeperateY, 0, 0, w, h);
        } else if (!FTransparent) {
            G.FillRectangle(TGPSolidBrush(FBackColor), SizeF(w, h));
        }
    }
    if (OnPaint) OnPaint(G);
}

void TMessageRedirector::SkinChanged(TMessage& Message) {
    TWinControl* attached = FAttached;
    if (!attached) return;
    auto* manager = reinterpret_cast<TSkinManager*>(Message.WParam);
    const bool reposition = Message.LParam != 0;
    if (reposition) FImage = nullptr;
    const std::unique_ptr<TSkinItem> item = manager ? manager->FindSkinItem(attached, FCommonName) : nullptr;
    if (item) {
        bool flag = false;
        FForceOrignalImage = item->GetBool(kControlKeyForceOrignalImage, flag) && flag;
        flag = false;
        FForceOrignalColor = item->GetBool(kKeyForceOrignalColor, flag) && flag;
        TGPImage* image = nullptr;
        FImage = item->GetImage(kControlKeyImage, image, FForceOrignalImage) ? image : nullptr;
        int value = 0;
        FSeperateX = item->GetInteger(kKeySeperateX, value) ? value : 0;
        FSeperateY = item->GetInteger(kKeySeperateY, value) ? value : 0;
        ARGB colour = 0;
        FBackColor = item->GetColor(kControlKeyBackColor, colour, FForceOrignalColor)
                         ? colour
                         : ColorToARGB(attached->Color(), kOpaqueAlpha);
        TFourInts margins;
        if (ReadFourInts(*item, kKeyMargins, margins)) {
            // The window realigns when its position is applied below, not now.
            TPadding& padding = attached->Padding();
            auto onChange = std::move(padding.OnChange);
            padding.OnChange = nullptr;
            try {
                padding.SetBounds(margins.A, margins.B, margins.C, margins.D);
            } catch (...) {
                padding.OnChange = std::move(onChange);
                throw;
            }
            padding.OnChange = std::move(onChange);
        }
    }
    if (OnSkinChanged) OnSkinChanged(manager, item.get(), reposition);
    ApplySkinToControl(attached, Message);
    if (OnSkinChangeAfter) OnSkinChangeAfter(manager, item.get(), reposition);
}

// --- Painting --------------------------------------------------------------------------------

TMessageRedirector* FindRedirector(TControl* Control) {
    if (!Control) return nullptr;
    TMessageRedirector* redirector = nullptr;
    if (Control->Perform(PM_GETREDIRECTOR, reinterpret_cast<WPARAM>(&redirector)) == 0) return nullptr;
    return redirector;
}

void PaintBuffered(TWinControl* Control, TDC* DC, const TDCPaintMethod& PaintProc) {
    Check(Control != nullptr, SPaintBufferedWithoutControl);
    if (!DC) {
        // Qt paints a widget only in its paint event, into its own buffer;
        // the paint asked for comes from there, with a DC.
        Control->Invalidate();
        return;
    }
    if (IsTransparentWindow(Control) && !IsOwnPaint(Control, *DC)) PaintParentBackground(Control, DC, true);
    if (PaintProc) PaintProc(*DC);
}

void PaintWithChildren(TWinControl* Control, TDC& DC, const TPexPaintMethod& PaintProc) {
    TGPGraphics g(DC);
    const std::vector<TControl*> children = Control->ControlList();
    {
        const TGraphicsState state = g.Save();
        g.IntersectClip(SizeF(Control->ClientWidth(), Control->ClientHeight()));
        bool covered = g.IsClipEmpty();
        for (const TControl* child : children) {
            if (covered || IsWindowedControl(child)) break;
            if (!child->Visible() || !child->ControlStyle().Contains(csOpaque)) continue;
            g.SetClip(BoundsF(child), CombineModeExclude);
            covered = g.IsClipEmpty();
        }
        if (!covered && PaintProc) PaintProc(g);
        g.Restore(state);
    }
    const bool paintCopy = Control->ControlState().Contains(csPaintCopy);
    for (TControl* child : children) {
        if (IsWindowedControl(child)) break;
        if (!child->Visible() || !g.IsVisible(BoundsF(child))) continue;
        const TPaintCopyScope copy(child, paintCopy);
        if (dynamic_cast<TPexControl*>(child)) {
            const TGraphicsState state = g.Save();
            g.TranslateTransform(static_cast<float>(child->Left()), static_cast<float>(child->Top()));
            g.IntersectClip(SizeF(child->Width(), child->Height()));
            child->Perform(PM_PAINT, reinterpret_cast<WPARAM>(&g));
            g.Restore(state);
        } else {
            TDC* dc = g.GetHDC();
            if (!dc) continue;
            {
                const TSavedDC saved(*dc);
                dc->MoveWindowOrg(child->Left(), child->Top());
                dc->IntersectClipRect(0, 0, child->Width(), child->Height());
                child->Perform(WM_PAINT, reinterpret_cast<WPARAM>(dc));
            }
            g.ReleaseHDC(dc);
        }
    }
}

void PaintParentBackground(TWinControl* Control, TDC* DC, bool ClientOnly) {
    Check(DC != nullptr, SPaintWithoutDC);
    TWinControl* parent = Control ? Control->Parent() : nullptr;
    if (!parent) return;
    // The layer's windows have no frame: the client area starts at the window's top-left.
    const TRect r =
        ClientOnly ? Bounds(Control->Left(), Control->Top(), Control->ClientWidth(), Control->ClientHeight())
                   : Control->BoundsRect();
    {
        const TSavedDC saved(*DC);
        DC->MoveWindowOrg(-r.Left, -r.Top);
        DC->IntersectClipRect(r.Left, r.Top, r.Right, r.Bottom);
        // Erased first, as Qt shows a parent's background behind a child that paints none.
        parent->Perform(WM_ERASEBKGND, reinterpret_cast<WPARAM>(DC), 0);
        parent->Perform(WM_PAINT, reinterpret_cast<WPARAM>(DC), 0);
    }
    const TRect bounds = Control->BoundsRect();
    const std::vector<TControl*> siblings = parent->ControlList();
    for (TControl* sibling : siblings) {
        if (sibling == Control) break;
        auto* window = dynamic_cast<TWinControl*>(sibling);
        if (!window || !window->Visible()) continue;
        TRect overlap;
        if (!IntersectRect(overlap, window->BoundsRect(), bounds)) continue;
        window->PaintTo(*DC, window->Left() - Control->Left(), window->Top() - Control->Top());
    }
}

void InvalidateTransparent(HWND Window) {
    TWinControl* control = FindControl(Window);
    if (!control) return;
    // Qt repaints a dirty area of a window by drawing every widget of the
    // top-level window that intersects it, from the bottom up: the child
    // windows, the windows over it and the parents that show through it are
    // all redrawn from this one update.
    control->Widget()->update();
}

// --- Skin changes ------------------------------------------------------------------------------

void ApplySkinToControl(TControl* Control, TMessage& Message) {
    Check(Control != nullptr, SApplySkinWithoutControl);
    auto* manager = reinterpret_cast<TSkinManager*>(Message.WParam);
    std::unique_ptr<TSkinItem> item = manager ? manager->FindSkinItem(Control, std::string()) : nullptr;
    if (!item || Message.LParam == 0) {
        ForwardSkinMessage(Control, Message);
    } else {
        const TAlignDisabled align(Control);
        TFourInts position;
        if (ReadFourInts(*item, kKeyPosition, position))
            Control->SetBounds(position.A, position.B, position.C, position.D);
        ForwardSkinMessage(Control, Message);
        TAnchors anchors;
        if (Control->Align() == alNone && item->GetAnchors(kKeyAnchors, anchors))
            Control->SetAnchors(anchors);
        if (Control->AutoSize()) {
            auto* win = dynamic_cast<TWinControl*>(Control);
            if (win && win->HandleAllocated())
                PostMessage(win->Handle(), PM_ADJUSTSIZE, 0, 0);
            else
                Control->AdjustSize();
        }
        bool hide = false;
        if (item->GetBool(kKeyHide, hide)) {
            if (hide) {
                Control->SetBounds(-1, -1, 0, 0);
                Control->SetAnchors({akLeft, akTop});
                return;
            }
            Control->SetVisible(true);
        }
    }
    item.reset();
    if (Message.LParam == 0) Control->Invalidate();
}

void ForwardSkinMessage(TControl* Control, TMessage& Message) {
    for (TComponent* component : Control->Components()) {
        if (dynamic_cast<TControl*>(component) || dynamic_cast<TMessageRedirector*>(component)) continue;
        if (auto* target = dynamic_cast<TMessageTarget*>(component)) target->Dispatch(Message);
    }
    auto* win = dynamic_cast<TWinControl*>(Control);
    if (!win) return;
    const std::vector<TControl*> children = win->ControlList();
    for (TControl* child : children)
        child->WindowProc(Message);
}

void ApplySkinToRedirector(TMessageRedirector* Redirector, TSkinManager* Manager, bool Reposition) {
    if (!Redirector) return;
    TMessage message{PM_SKINCHANGED, reinterpret_cast<WPARAM>(Manager), Reposition ? kSkinRepositionAll : 0,
                     0};
    Redirector->Dispatch(message);
}

// --- Helpers of the skinned controls ---------------------------------------------------------

std::unique_ptr<TSkinItem> FindControlSkinItem(TComponent* Control, const TMessage& Message,
                                               const std::string& CommonName) {
    auto* manager = reinterpret_cast<TSkinManager*>(Message.WParam);
    if (!manager || !manager->GetCurrentSkin()) return nullptr;
    return manager->FindSkinItem(Control, CommonName);
}

void ChangeFontQuietly(TFont& Font, const std::function<void(TFont&)>& Change) {
    auto onChange = std::move(Font.OnChange);
    Font.OnChange = nullptr;
    try {
        Change(Font);
    } catch (...) {
        Font.OnChange = std::move(onChange);
        throw;
    }
    Font.OnChange = std::move(onChange);
}

void ApplySkinFont(TFont& Font, const TSkinItem& Item) {
    std::string name;
    if (!Item.GetString("FontName", name)) name = kDefaultSkinFontName;
    int size = 0;
    if (!Item.GetInteger("FontSize", size)) size = kDefaultSkinFontSize;
    ChangeFontQuietly(Font, [&](TFont& f) {
        f.SetName(name);
        f.SetSize(size);
    });
}
