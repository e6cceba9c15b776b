// Pop-up menus in the class library's manner: a TPopupMenu holds a tree of
// TMenuItem (caption "-" is a separator), which code may add to, change and
// remove at any time, also while the menu is open; Popup shows it at a
// screen point as a Qt menu built from the items at that moment, and a
// chosen item runs its Click (OnClick). A control with a PopupMenu shows it
// on WM_CONTEXTMENU, which follows a right-button release.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"
#include "Platform/Vcl/Graphics.h"
#include "Platform/Vcl/VclTypes.h"

class QMenu;
class QWidget;

namespace Platform {

class TPopupMenu;
class TCustomImageList;

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* AOwner);
    // Leaves its parent item and frees its own items.
    ~TMenuItem() override;

    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& value) { FCaption = value; }
    bool IsLine() const { return FCaption == "-"; }
    bool Checked() const { return FChecked; }
    void SetChecked(bool value) { FChecked = value; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool value) { FEnabled = value; }
    bool Visible() const { return FVisible; }
    void SetVisible(bool value) { FVisible = value; }
    // Shown in bold; the item a double click on a tray icon would choose.
    bool Default() const { return FDefault; }
    void SetDefault(bool value) { FDefault = value; }
    intptr_t Tag() const { return FTag; }
    void SetTag(intptr_t value) { FTag = value; }
    // The picture of the item in its menu's Images (-1: none).
    int ImageIndex() const { return FImageIndex; }
    void SetImageIndex(int value) { FImageIndex = value; }
    const std::string& Hint() const { return FHint; }
    void SetHint(const std::string& value) { FHint = value; }

    // The sub-items, in order. An added item leaves its former parent;
    // the parent frees its items when it goes.
    int Count() const { return static_cast<int>(FItems.size()); }
    TMenuItem* Items(int Index) const { return FItems.at(static_cast<size_t>(Index)); }
    void Add(TMenuItem* Item);
    void Insert(int Index, TMenuItem* Item);
    // Takes the item out without freeing it.
    void Remove(TMenuItem* Item);
    // Frees the item at Index; Clear frees them all.
    void Delete(int Index);
    void Clear();
    int IndexOf(const TMenuItem* Item) const;
    TMenuItem* Parent() const { return FParent; }
    int MenuIndex() const { return FParent ? FParent->IndexOf(this) : -1; }

    // OnClick (a checked radio item or an auto-check item is the caller's business).
    virtual void Click();
    TNotifyEvent OnClick;

    // True while the item exists: the shown menu checks it before a click.
    std::weak_ptr<bool> AliveToken() const { return FAlive; }

private:
    std::string FCaption;
    bool FChecked = false;
    bool FEnabled = true;
    bool FVisible = true;
    bool FDefault = false;
    intptr_t FTag = 0;
    int FImageIndex = -1;
    std::string FHint;
    std::vector<TMenuItem*> FItems;
    TMenuItem* FParent = nullptr;
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

class TPopupMenu : public TComponent {
public:
    explicit TPopupMenu(TComponent* AOwner);
    ~TPopupMenu() override;

    // The root item; its sub-items are the menu.
    TMenuItem* Items() { return FItems.get(); }
    // OnPopup, then the menu at the screen point (it stays open until an
    // item is chosen or it is dismissed; Popup returns at once).
    virtual void Popup(int X, int Y);
    // Closes the shown menu, if any.
    virtual void CloseMenu();
    // The control the menu was shown for (set by the control's context menu).
    TComponent* PopupComponent = nullptr;
    // Whether a control shows it by itself on a right-button release.
    bool AutoPopup = true;
    // The owner's value (a tab strip stores the tab a right click was on).
    intptr_t Tag() const { return FTag; }
    void SetTag(intptr_t value) { FTag = value; }
    // The pictures the items' ImageIndex names (not owned).
    TCustomImageList* Images() const { return FImages; }
    void SetImages(TCustomImageList* value);
    // The screen point of the last Popup.
    TPoint PopupPoint() const { return FPopupPoint; }
    TNotifyEvent OnPopup;

    // The Qt menu now shown (nullptr when none), for the layer and tests.
    virtual QMenu* ShownMenu() const;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;
    void SetPopupPoint(const TPoint& value) { FPopupPoint = value; }

private:
    std::unique_ptr<TMenuItem> FItems;
    intptr_t FTag = 0;
    TCustomImageList* FImages = nullptr;
    TPoint FPopupPoint;
    struct TShown;
    std::shared_ptr<TShown> FShown;
};

// --- Action-bar menus ----------------------------------------------------------------------------

// What shows one row of an action-bar menu in place of the standard row:
// a widget made for the menu's window (Parent), owned by it.
using TMenuItemControlClass = std::function<QWidget*(QWidget* Parent)>;

// The colours of an action-bar menu (TColor values; system colours and
// clDefault allowed). UpdateColors sets the defaults of the XP style; a
// shown menu takes the colours it finds at Popup.
class TCustomActionBarColorMap : public TComponent {
public:
    explicit TCustomActionBarColorMap(TComponent* AOwner);

    // The XP style's colours; raises OnColorChange.
    virtual void UpdateColors();
    // Raises OnColorChange (after a caller changed colours).
    void Changed();

    TColor Color = clBtnFace; // the banner beside the items
    TColor MenuColor = clWindow;
    TColor BtnFrameColor = 0;
    TColor SelectedColor = 0;
    TColor FontColor = clWindowText;
    TColor SelectedFontColor = clBlack;
    TColor DisabledFontColor = clGrayText;
    TColor BtnSelectedColor = clBtnFace;
    TColor BtnSelectedFont = clWindowText;
    TColor DisabledFontShadow = clBtnHighlight;
    TColor DisabledColor = clGray;
    TColor FrameTopLeftInner = clWhite;
    TColor FrameBottomRightInner = clWhite;
    TColor FrameTopLeftOuter = 0;
    TColor FrameBottomRightOuter = 0;
    TColor HighlightColor = clBtnFace;
    TColor UnusedColor = clBtnFace;
    TColor HotColor = clDefault;
    TColor HotFontColor = clDefault;
    TColor ShadowColor = cl3DDkShadow;

    TNotifyEvent OnColorChange;
};

// The colour lightened (positive) or darkened by Luma steps of 240 on the
// HLS lightness scale, as the class library's ColorAdjustLuma.
TColor ColorAdjustLuma(TColor Colour, int Luma);

// The menu an action-bar pop-up shows: the visible items of a root item as
// a Qt menu at a screen point, coloured from a colour map. Popup returns at
// once; the menu stays open until an item is chosen or it is dismissed.
// Once it has closed (a queued step after the closing), ExecAction runs for
// the chosen item, if any, then OnExitMenuLoop; ExecAction only queues the
// item's Click, so the click runs after the menu has closed and after
// OnExitMenuLoop. An item freed while the menu is open is never clicked.
class TCustomActionPopupMenu {
public:
    TCustomActionPopupMenu();
    // Closes the menu without OnExitMenuLoop.
    virtual ~TCustomActionPopupMenu();
    TCustomActionPopupMenu(const TCustomActionPopupMenu&) = delete;
    TCustomActionPopupMenu& operator=(const TCustomActionPopupMenu&) = delete;

    // Not owned; nullptr: the XP defaults.
    TCustomActionBarColorMap* ColorMap() const { return FColorMap; }
    void SetColorMap(TCustomActionBarColorMap* value) { FColorMap = value; }
    TCustomImageList* Images() const { return FImages; }
    void SetImages(TCustomImageList* value) { FImages = value; }
    std::function<void(TMenuItem* Item, TMenuItemControlClass& ControlClass)> OnGetControlClass;
    // Once, after the menu has closed: Cancelled when no item was chosen.
    std::function<void(bool Cancelled)> OnExitMenuLoop;

    // Shows Root's items with the menu's top-left at (X, Y) (screen).
    void Popup(TMenuItem* Root, int X, int Y);
    // Dismisses the menu (OnExitMenuLoop follows, cancelled).
    void CloseMenu();
    bool IsOpen() const;
    // The Qt menu while it is open, else nullptr.
    QMenu* Menu() const;

protected:
    // A sub-menu of Item is about to open for the first time in this bar;
    // its rows are built from Item's sub-items afterwards.
    virtual void DoPopup(TMenuItem* Item);
    // A row was chosen (the menu is closing): queues Item's Click, which
    // runs after the menu has closed and only when the item still exists.
    virtual void ExecAction(TMenuItem* Item);

private:
    struct TState;
    void Fill(QMenu* Menu, TMenuItem* Root);
    std::shared_ptr<TState> FState;
    TCustomActionBarColorMap* FColorMap = nullptr;
    TCustomImageList* FImages = nullptr;
};

} // namespace Platform
