// The skinned pop-up menu's process-wide state: which menu is open at the
// moment. Controls that show delayed hints hold them back while a menu is
// open, since the hint would cover it.
#pragma once

class TPexPopupMenu;

// The skinned pop-up menu that is open now, nullptr when none. Main thread only.
TPexPopupMenu* OpenPexPopupMenu();
// Set by the menu when it opens and cleared when it closes.
void SetOpenPexPopupMenu(TPexPopupMenu* Menu);
