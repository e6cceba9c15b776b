// The skinned form frame: TPexForm turns a plain form into a frameless
// window painted from the skin (a nine-slice image cached at the form's
// size, or a plain colour), with its window region cut from the image's
// transparent corners, a 5-pixel sizing border, moving by dragging any empty
// point of the client area, snapping to and moving with the forms of its
// group, and an icon, a caption text and a close button laid out in the top
// padding band from the skin.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/Gdi.h"
#include "Platform/Gdip/GdipGraphics.h"
#include "Platform/Gdip/GdipImage.h"
#include "Platform/Gdip/GdipTypes.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/Messages.h"
#include "uPexControls.h"

class TPexForm;

// The handler adds forms (windowed controls) to Forms: the attached form's
// group, or the forms that are to travel with it.
using TGroupFormsEvent =
    std::function<void(Platform::TObject* Sender, std::vector<Platform::TWinControl*>& Forms)>;
// A drag is about to move the form by (xOff, yOff) from where it is now;
// CanDrag False drops this move.
using TFormDragingEvent = std::function<void(Platform::TObject* Sender, bool& CanDrag, int xOff, int yOff)>;
// May change the bounds (x, y, width, height) a skin is about to give the form.
using TSkinPosEvent = std::function<void(Platform::TObject* Sender, Platform::TGPRect& SkinPos)>;

namespace uPexForm {
// May add further keys to the frame's answer to a schema query.
using TSkinSchemaEvent = std::function<void(Platform::TObject* Sender, std::vector<std::string>& Attributes)>;
} // namespace uPexForm

// --- Geometry of the frame.
// The width of the sizing border inside the form's edges.
constexpr int kFormSizingBorder = 5;
// How close (pixels) an edge must come to a group form's edge to snap onto it.
constexpr int kFormSnapDistance = 10;
// The edge of the icon in the caption band.
constexpr int kFormIconSize = 16;

// Edge contact of A with B within D pixels: 1 A lies right of B (A.Left
// near B.Right), 2 A lies left of B, 3 A lies below B, 4 A lies above B, 0
// none. The sides must overlap; with D = 0 the edges touch exactly.
int EdgeContact(const Platform::TRect& A, const Platform::TRect& B, int D);

// A windowless part of the caption band: the frame places and skins it, so
// it ignores skin changes (PM_SKINCHANGED) and answers schema queries with 0.
class TPexSysControl : public TPexControl {
public:
    explicit TPexSysControl(Platform::TComponent* AOwner);

protected:
    void WndProc(Platform::TMessage& Message) override;
};

// A push button of the caption band, drawn from a strip of four cells
// (normal, hot, down, disabled).
class TPexSysButton : public TPexSysControl {
public:
    explicit TPexSysButton(Platform::TComponent* AOwner);

    void Paint(Platform::TGPGraphics& G) override;

    // The strip (owned by the skin manager's cache); repaints.
    Platform::TGPImage* Image() const { return FImage; }
    void SetImage(Platform::TGPImage* Value);
    // 0 normal, 1 hot, 2 down.
    int State() const { return FState; }
    bool Pressed() const { return FPressed; }

protected:
    void MouseDown(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void MouseMove(Platform::TShiftState Shift, int X, int Y) override;
    void MouseUp(Platform::TMouseButton Button, Platform::TShiftState Shift, int X, int Y) override;
    void SetState(int Value);

    int FState = 0;
    bool FPressed = false;
    Platform::TGPImage* FImage = nullptr;
};

// Closes its form (WM_SYSCOMMAND SC_CLOSE); Escape in the form presses it
// while it is visible and enabled.
class TPexSysClose : public TPexSysButton {
public:
    explicit TPexSysClose(Platform::TComponent* AOwner);
    void Click() override;
};

// The form's icon: the skin's strip, else the process's small program icon;
// a click drops its pop-up menu down.
class TPexSysIcon : public TPexSysButton {
public:
    explicit TPexSysIcon(Platform::TComponent* AOwner);
    void Paint(Platform::TGPGraphics& G) override;
    void Click() override;
};

// The form's caption text in the skin's colour; it lets presses through to
// the form, which drags it.
class TPexSysCaption : public TPexSysControl {
public:
    explicit TPexSysCaption(Platform::TComponent* AOwner);
    void Paint(Platform::TGPGraphics& G) override;

    // ARGB; alpha 0 draws no text.
    Platform::ARGB TextColor() const { return FTextColor; }
    void SetTextColor(Platform::ARGB Value);

private:
    Platform::ARGB FTextColor = 0;
};

// The skinned frame of one form (see the top of the file). Attach it to a
// form (SetAttached); a skin manager's PM_SKINCHANGED then skins and places it.
// PM_GETGROUPWINDOWS to the form (WParam a std::vector<HWND>*) appends the
// form's handle and those of the visible group forms touching it; answers 1.
class TPexForm : public TMessageRedirector {
public:
    explicit TPexForm(Platform::TComponent* AOwner);
    ~TPexForm() override;

    // Only a form (TCustomForm) or nullptr; arranges the caption parts.
    void SetAttached(Platform::TWinControl* Value) override;
    // The background (the cached nine-slice image, or the back colour), then OnPaint.
    void Paint(Platform::TGPGraphics& G) override;

    bool GroupMove() const { return FGroupMove; }
    void SetGroupMove(bool Value) { FGroupMove = Value; }
    // False when switched off, for an abnormal skin, and while the form is maximised.
    bool CanSize() const;
    void SetCanSize(bool Value) { FCanSize = Value; }
    // False when switched off, and while the form is maximised.
    bool CanMove() const;
    void SetCanMove(bool Value) { FCanMove = Value; }
    bool ShowIcon() const { return FShowIcon; }
    void SetShowIcon(bool Value);
    bool ShowClose() const { return FShowClose; }
    void SetShowClose(bool Value);
    bool ShowCaption() const { return FShowCaption; }
    void SetShowCaption(bool Value);
    // True: new skin margins grow the form so that its client area keeps its size.
    bool ExcludePadding() const { return FExcludePadding; }
    void SetExcludePadding(bool Value) { FExcludePadding = Value; }

    // The skin's "Abnormal": caption parts hidden, no sizing.
    bool Abnormal() const { return FAbnormal; }
    // The middle band of the nine-slice image ("SeperateWidth", "SeperateHeight").
    int SeperateWidth() const { return FSeperateWidth; }
    int SeperateHeight() const { return FSeperateHeight; }
    // From a left press on the client area to its release.
    bool Dragging() const { return FDragging; }
    // The forms moving with the form in the current drag, and the forms
    // that attract its edges (kept until the next press).
    std::vector<Platform::TWinControl*> MovingForms() const;
    const std::vector<Platform::TWinControl*>& SnapForms() const { return FSnapList; }

    // The caption parts (owned by the frame; nullptr once freed elsewhere).
    TPexSysIcon* SysIcon() const { return FIcon; }
    TPexSysClose* SysClose() const { return FClose; }
    TPexSysCaption* SysCaption() const { return FCaption; }

    TGroupFormsEvent OnGetGroupForm;
    TGroupFormsEvent OnGetSnapedForm;
    TFormDragingEvent OnDraging;
    TSkinPosEvent OnChangSkinPos;
    uPexForm::TSkinSchemaEvent OnSaveSkinSchema;

protected:
    // Keeps only the minimised, visible and maximised bits of the style and
    // adds clipping, the system menu and the minimise and maximise boxes:
    // no caption and no sizing frame.
    void AdjustStyles(uint32_t& Style, uint32_t& ExStyle, uint32_t& ClassStyle) override;
    void Notification(Platform::TComponent* AComponent, Platform::TOperation Operation) override;

private:
    struct TMoveRecord {
        Platform::TWinControl* Form;
        Platform::TRect Bounds; // at the press
    };

    void RegisterHandlers();
    void HitTest(Platform::TMessage& Message);
    void SetCursorMessage(Platform::TMessage& Message);
    void BorderPress(Platform::TMessage& Message);
    void Sizing(Platform::TMessage& Message);
    void SizeChanged(Platform::TMessage& Message);
    void DragPress(Platform::TMessage& Message);
    void DragMove(Platform::TMessage& Message);
    void DragRelease(Platform::TMessage& Message);
    void GroupQuery(Platform::TMessage& Message);
    void SkinChanged(Platform::TMessage& Message);
    void SkinSchema(Platform::TMessage& Message);
    void ApplyBounds(TSkinManager* Manager, Platform::TGPRect Bounds);
    void LayoutCaptionParts(const TSkinItem& Item, int NewWidth);
    void ReadCaptionImages(const TSkinItem& Item);
    void ArrangeCaptionParts();
    void RebuildCornerRegions();
    void RebuildBackground();
    void ClearMoving();
    // The listed forms tell the frame when they go (see Notification).
    void WatchListedForms();
    bool Zoomed() const;

    std::vector<TMoveRecord> FMoving;
    std::vector<Platform::TWinControl*> FSnapList;
    Platform::TPoint FPressPoint;
    Platform::TRect FPressBounds;
    bool FDragging = false;
    bool FGroupMove = false;
    bool FCanSize = true;
    // Top-left, top-right, bottom-left, bottom-right transparent pixels of the image.
    std::unique_ptr<Platform::TRgn> FCorners[4];
    bool FShowCaption = true;
    bool FShowIcon = true;
    bool FShowClose = true;
    TPexSysIcon* FIcon = nullptr;
    TPexSysClose* FClose = nullptr;
    TPexSysCaption* FCaption = nullptr;
    bool FCanMove = true;
    bool FApplyingPosition = true;
    bool FExcludePadding = true;
    bool FAbnormal = false;
    int FSeperateWidth = 1;
    int FSeperateHeight = 1;
    std::unique_ptr<Platform::TGPBitmap> FBackground;
};

// A fixed-size skin frame of the skin's CommonName (default "Dialog") attached
// to Form, registered with the skin manager and skinned at once when a skin
// is loaded; the form owns it.
TPexForm* AttachSkinnedFrame(Platform::TForm* Form, const char* CommonName = "Dialog");
