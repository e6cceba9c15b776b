// The skinned pop-up menu: a TPopupMenu whose items show through the
// layer's action-bar menu, coloured from the skin's "Menu" element by one
// process-wide colour map; and the process-wide value of the menu open at
// the moment. Controls that show delayed hints hold them back while a menu
// is open, since the hint would cover it.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Vcl/Menus.h"
#include "Platform/Vcl/Messages.h"

class TPexPopupMenu;

// The skinned pop-up menu that is open now, nullptr when none. Main thread only.
TPexPopupMenu* OpenPexPopupMenu();
// Set by the menu when it opens and cleared when it closes.
void SetOpenPexPopupMenu(TPexPopupMenu* Menu);

// After the menu closed: Cancelled when no item was chosen.
using TMenuCloseUpEvent = std::function<void(Platform::TObject* Sender, bool Cancelled)>;
// Asked for every item row of an open menu: the handler may set
// ControlClass to a widget of its own that shows the row.
using TGetControlClassEvent = std::function<void(Platform::TObject* Sender, Platform::TMenuItem* Item,
                                                 Platform::TMenuItemControlClass& ControlClass)>;

// The colour map of the skinned menus, one per process (PexSkinColorMap):
// the action-bar map with its defaults, replaced by the keys of the skin's
// "Menu" element under "Common" (colours as ARGB; the alpha is dropped).
class TPexSkinColorMap : public Platform::TCustomActionBarColorMap, public Platform::TMessageTarget {
public:
    explicit TPexSkinColorMap(Platform::TComponent* AOwner);
    ~TPexSkinColorMap() override;

    // The element the map reads.
    static constexpr const char* kSkinElement = "Menu";

private:
    void SkinChanged(Platform::TMessage& Message);
    void SkinSchema(Platform::TMessage& Message);
};

// The colour map of the process, made (and registered with the skin manager,
// applied at once when a skin is current) on first use; freed at process
// end or by FinalizePexPopupMenu.
TPexSkinColorMap& PexSkinColorMap();
bool PexSkinColorMapExists();
// Frees the colour map now (the application's teardown).
void FinalizePexPopupMenu();

// The menu bar an open TPexPopupMenu shows; it exists only while the menu
// is open. A sub-menu whose item had visible sub-items at the opening is
// filled when it opens: the item's OnClick runs first (so that its owner can
// fill it), then its rows are built from the item's sub-items. A chosen
// item's Click runs after the menu has closed (the layer's bar queues it).
class TPexCustomActionPopupMenuEx : public Platform::TCustomActionPopupMenu {
public:
    explicit TPexCustomActionPopupMenuEx(TPexPopupMenu* Menu);
    ~TPexCustomActionPopupMenuEx() override;

    TPexPopupMenu* OwningMenu() const { return FMenu; }

protected:
    void DoPopup(Platform::TMenuItem* Item) override;

private:
    TPexPopupMenu* FMenu;
};

// A context menu of the skinned windows. Popup shows it at a screen point
// and returns at once; while it is open OpenPexPopupMenu names it, and
// after it closed OnCloseUp runs and the value is cleared. A second Popup
// while it is open does nothing.
class TPexPopupMenu : public Platform::TPopupMenu {
public:
    explicit TPexPopupMenu(Platform::TComponent* AOwner);
    ~TPexPopupMenu() override;

    void Popup(int X, int Y) override;
    // Dismisses the open menu (OnCloseUp follows, cancelled).
    void CloseMenu() override;
    // True from Popup until the menu has closed.
    bool IsOpen() const { return FBar != nullptr; }
    // The menu bar while the menu is open, else nullptr.
    TPexCustomActionPopupMenuEx* PopupMenu() const { return FBar.get(); }
    QMenu* ShownMenu() const override;

    TGetControlClassEvent OnGetControlClass;
    TMenuCloseUpEvent OnCloseUp;

private:
    friend class TPexCustomActionPopupMenuEx;
    void BarClosed(bool Cancelled);

    std::unique_ptr<TPexCustomActionPopupMenuEx> FBar;
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};
