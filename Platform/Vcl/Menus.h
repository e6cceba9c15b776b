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
#include "Platform/Vcl/VclTypes.h"

class QMenu;

namespace Platform {

class TPopupMenu;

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
    void CloseMenu();
    // The control the menu was shown for (set by the control's context menu).
    TComponent* PopupComponent = nullptr;
    // Whether a control shows it by itself on a right-button release.
    bool AutoPopup = true;
    // The owner's value (a tab strip stores the tab a right click was on).
    intptr_t Tag() const { return FTag; }
    void SetTag(intptr_t value) { FTag = value; }
    TNotifyEvent OnPopup;

    // The Qt menu now shown (nullptr when none), for the layer and tests.
    QMenu* ShownMenu() const;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    std::unique_ptr<TMenuItem> FItems;
    intptr_t FTag = 0;
    struct TShown;
    std::shared_ptr<TShown> FShown;
};

} // namespace Platform
