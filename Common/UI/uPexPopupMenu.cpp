#include "uPexPopupMenu.h"

namespace {

// Menus and hints live on the main thread only, so a plain value serves.
TPexPopupMenu* GOpenMenu = nullptr;

} // namespace

TPexPopupMenu* OpenPexPopupMenu() {
    return GOpenMenu;
}

void SetOpenPexPopupMenu(TPexPopupMenu* Menu) {
    GOpenMenu = Menu;
}
