// The base classes of the skinned controls: TPexControl (windowless),
// TPexWinControl (windowed) and TMessageRedirector (skins an ordinary form,
// frame or panel by taking over its WindowProc), the library's private
// messages, painting with windowless children through one shared graphics,
// the per-pixel hit test, and the base handling of a skin change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/Messages.h"

class TSkinManager;
class TSkinItem;
class TMessageRedirector;

// --- The library's private messages (a control that does not know one ignores it).
constexpr Platform::UINT PM_GETREDIRECTOR = 0xB801;
constexpr Platform::UINT PM_PAINT = 0xB802;
constexpr Platform::UINT PM_GROUPCHANGED = 0xB803;
constexpr Platform::UINT PM_TREEUPDATE = 0xB804;
constexpr Platform::UINT PM_SKINCHANGED = 0xB80B;
constexpr Platform::UINT PM_SKINSCHEMA = 0xB80C;
constexpr Platform::UINT PM_ADJUSTSIZE = 0xB80D;
constexpr Platform::UINT PM_CHILDLAYOUT = 0xB80E;
constexpr Platform::UINT PM_GETGROUPWINDOWS = 0xB80F;

// What PM_SKINSCHEMA points at: the receiver fills in its names and appends
// the skin keys it reads.
struct TSkinSchemaQuery {
    std::string Name;      // the component name (at most 255 bytes)
    std::string ClassName; // the class name, or a redirector's CommonName (at most 255 bytes)
    std::vector<std::string>* Keys = nullptr; // owned by the sender
    bool Supported = false;
};

// The states a skinned button is drawn in.
enum TDirectState { dsNormal, dsHot, dsDown, dsDisable };

// What paints an object into a graphics whose origin is the object's top-left corner.
using TPexPaintMethod = std::function<void(Platform::TGPGraphics& G)>;
// What a redirector tells around a skin change: Sender is the skin manager,
// SkinItem the window's element (nullptr when the skin has none), PosChanged
// whether positions and images were re-applied.
using TSkinChangeEvent =
    std::function<void(Platform::TObject* Sender, const TSkinItem* SkinItem, bool PosChanged)>;
// What PaintBuffered runs to paint into the DC it hands over.
using TDCPaintMethod = std::function<void(Platform::TDC& DC)>;

// Fonts of skinned controls are taken at this resolution.
constexpr int kSkinFontPixelsPerInch = 96;
// PM_SKINCHANGED's LParam when positions and images are to be re-applied by ApplySkinToRedirector.
constexpr Platform::LPARAM kSkinRepositionAll = -1;

// A windowless skinned control.
class TPexControl : public Platform::TControl {
public:
    explicit TPexControl(Platform::TComponent* AOwner);

    // Draws the control into G, whose origin is the control's top-left corner.
    virtual void Paint(Platform::TGPGraphics& G);
    // Invalidates the bounds in the parent, and the overlap in every
    // transparent window that lies over the control.
    void Invalidate() override;

    bool SkinEnabled() const { return FSkinEnabled; }
    void SetSkinEnabled(bool value) { FSkinEnabled = value; }
    // True: a point whose pixel the control paints fully transparent falls
    // through to what lies behind it.
    bool PixelHitTest() const { return FPixelHitTest; }
    void SetPixelHitTest(bool value) { FPixelHitTest = value; }

protected:
    // Drops skin messages while SkinEnabled is off; PM_SKINCHANGED is
    // dispatched first, then the base handling of ApplySkinToControl runs.
    void WndProc(Platform::TMessage& Message) override;

    bool FPixelHitTest = true;
    bool FSkinEnabled = true;
};

// A windowed skinned control.
class TPexWinControl : public Platform::TWinControl {
public:
    explicit TPexWinControl(Platform::TComponent* AOwner);

    virtual void Paint(Platform::TGPGraphics& G);

    bool SkinEnabled() const { return FSkinEnabled; }
    void SetSkinEnabled(bool value) { FSkinEnabled = value; }
    // A transparent control shows what lies behind it where it paints nothing.
    bool Transparent() const { return FTransparent; }

protected:
    void WndProc(Platform::TMessage& Message) override;
    // With AutoSize and no children the proposed size stands.
    bool CanAutoSize(int& NewWidth, int& NewHeight) override;
    // Stores the value; no repaint (descendants that publish it decide).
    void SetTransparent(bool value) { FTransparent = value; }

    bool FTransparent = false;
    bool FSkinEnabled = true;
};

// Skins an ordinary window (a form, a frame, a plain panel): it replaces
// the window's WindowProc, paints the window from the skin and routes the
// skin messages to it. Messages it does not handle go on to the window's
// own WindowProc.
class TMessageRedirector : public Platform::TComponent, public Platform::TMessageTarget {
public:
    explicit TMessageRedirector(Platform::TComponent* AOwner);
    ~TMessageRedirector() override;

    Platform::TWinControl* Attached() const { return FAttached; }
    // Detaches from the old window (which gets its WindowProc back) and
    // attaches to the new one; a TPexWinControl is refused.
    virtual void SetAttached(Platform::TWinControl* Value);
    // The background from the skin: Image as a nine-slice split at
    // (SeperateX, SeperateY), else BackColor unless Transparent; then OnPaint.
    virtual void Paint(Platform::TGPGraphics& G);
    // What the attached window's WindowProc now is.
    virtual void WindowProc(Platform::TMessage& Message);
    // Reads the attached window's styles, lets AdjustStyles change them and
    // writes back those that changed. The window must have a handle.
    void UpdateStyles();

    const std::string& CommonName() const { return FCommonName; }
    void SetCommonName(const std::string& value) { FCommonName = value; }
    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool value);

    bool ForceOrignalImage() const { return FForceOrignalImage; }
    bool ForceOrignalColor() const { return FForceOrignalColor; }
    // Owned by the skin manager's cache.
    Platform::TGPImage* Image() const { return FImage; }
    int SeperateX() const { return FSeperateX; }
    int SeperateY() const { return FSeperateY; }
    Platform::ARGB BackColor() const { return FBackColor; }

    TPexPaintMethod OnPaint;
    TSkinChangeEvent OnSkinChanged;
    TSkinChangeEvent OnSkinChangeAfter;

protected:
    // Adds CS_VREDRAW and CS_HREDRAW to the class style.
    virtual void AdjustStyles(uint32_t& Style, uint32_t& ExStyle, uint32_t& ClassStyle);
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;
    // The attached window's own handling.
    void DefaultHandler(Platform::TMessage& Message) override;

    // Set while the user drags a border of the window: WM_WINDOWPOSCHANGING
    // then keeps the opposite edge where it was asked to be.
    bool FSizing = false;

    bool FForceOrignalImage = false;
    bool FForceOrignalColor = false;
    Platform::TGPImage* FImage = nullptr;
    int FSeperateX = 0;
    int FSeperateY = 0;
    Platform::ARGB FBackColor = 0xFF000000;

private:
    void Detach();
    void SkinChanged(Platform::TMessage& Message);

    Platform::TWinControl* FAttached = nullptr;
    Platform::TWndMethod FSavedWindowProc;
    std::string FCommonName = "Frame";
    bool FTransparent = false;
};

// The WM_PAINT of Pex windows and redirected windows. With a DC (a paint
// into a caller's DC, or the window's own paint), a transparent control
// first gets what lies behind it; without one the window is invalidated, so
// that its paint comes with a DC.
void PaintBuffered(Platform::TWinControl* Control, Platform::TDC* DC, const TDCPaintMethod& PaintProc);
// Paints the control (PaintProc), then its windowless children, through one
// graphics made on DC; opaque children are clipped out of the control's own
// painting.
void PaintWithChildren(Platform::TWinControl* Control, Platform::TDC& DC, const TPexPaintMethod& PaintProc);
// Paints into DC what lies behind the control: its parent and the windows
// below it among its siblings.
void PaintParentBackground(Platform::TWinControl* Control, Platform::TDC* DC, bool ClientOnly);
// Invalidates the window's client area, its child windows and every window
// that lies over it.
void InvalidateTransparent(Platform::HWND Window);
// The base handling of PM_SKINCHANGED: position, anchors, auto-size, hiding
// and forwarding to the control's components and children.
void ApplySkinToControl(Platform::TControl* Control, Platform::TMessage& Message);
// Hands a skin message to the control's owned non-visual components and to
// its child controls.
void ForwardSkinMessage(Platform::TControl* Control, Platform::TMessage& Message);
// Dispatches PM_SKINCHANGED to the redirector at once.
void ApplySkinToRedirector(TMessageRedirector* Redirector, TSkinManager* Manager, bool Reposition);
// The redirector that drives the window, or nullptr.
TMessageRedirector* FindRedirector(Platform::TControl* Control);

// --- Helpers of the skinned controls ---------------------------------------------------------

// The font a skin element names when it names none.
inline constexpr const char* kDefaultSkinFontName = "宋体";
constexpr int kDefaultSkinFontSize = 9;

// The manager that sent a PM_SKINCHANGED, and the control's element in its
// current skin (nullptr when there is none, or no manager).
std::unique_ptr<TSkinItem> FindControlSkinItem(Platform::TComponent* Control, const Platform::TMessage& Message,
                                               const std::string& CommonName = std::string());
// "FontName" and "FontSize" of the element (the defaults above when
// missing), set while the font's change notification is off, so that the
// control does not resize at that moment.
void ApplySkinFont(Platform::TFont& Font, const TSkinItem& Item);
// A skin colour (ARGB) as the colour reference of GDI calls (its alpha dropped).
inline Platform::COLORREF SkinColourRef(Platform::ARGB Colour) {
    return Platform::ColorToRGB(Platform::ARGBToColor(Colour));
}
// Runs Change with the font's change notification off.
void ChangeFontQuietly(Platform::TFont& Font, const std::function<void(Platform::TFont&)>& Change);
