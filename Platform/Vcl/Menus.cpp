#include "Platform/Vcl/Menus.h"

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QMenu>
#include <QPointer>

#include "Platform/Base/Exceptions.h"
#include "Platform/Base/Thread.h"
#include "Platform/Vcl/Controls.h"

namespace Platform {

// --- TMenuItem ------------------------------------------------------------------------------------

TMenuItem::TMenuItem(TComponent* AOwner) : TComponent(AOwner) {}

TMenuItem::~TMenuItem() {
    Destroying();
    *FAlive = false;
    if (FParent) FParent->Remove(this);
    Clear();
}

void TMenuItem::Add(TMenuItem* Item) {
    Insert(Count(), Item);
}

void TMenuItem::Insert(int Index, TMenuItem* Item) {
    if (!Item || Item == this) throw Exception("A menu item cannot be inserted there");
    for (TMenuItem* up = this; up; up = up->FParent)
        if (up == Item) throw Exception("A menu item cannot hold its own parent");
    if (Item->FParent) Item->FParent->Remove(Item);
    Index = std::clamp(Index, 0, Count());
    FItems.insert(FItems.begin() + Index, Item);
    Item->FParent = this;
}

void TMenuItem::Remove(TMenuItem* Item) {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    if (it == FItems.end()) return;
    FItems.erase(it);
    Item->FParent = nullptr;
}

void TMenuItem::Delete(int Index) {
    TMenuItem* item = Items(Index);
    Remove(item);
    delete item;
}

void TMenuItem::Clear() {
    while (!FItems.empty())
        Delete(Count() - 1);
}

int TMenuItem::IndexOf(const TMenuItem* Item) const {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TMenuItem::Click() {
    if (OnClick) OnClick(this);
}

// --- TPopupMenu -----------------------------------------------------------------------------------

struct TPopupMenu::TShown {
    QPointer<QMenu> menu;
};

namespace {

// Fills a Qt menu from the visible items; a chosen item that still exists
// runs its Click, after the menu has closed.
void FillMenu(QMenu* menu, TMenuItem* root) {
    for (int i = 0; i < root->Count(); ++i) {
        TMenuItem* item = root->Items(i);
        if (!item->Visible()) continue;
        if (item->IsLine()) {
            menu->addSeparator();
            continue;
        }
        const QString caption = QString::fromStdString(item->Caption());
        if (item->Count() > 0) {
            QMenu* sub = menu->addMenu(caption);
            sub->setEnabled(item->Enabled());
            FillMenu(sub, item);
            continue;
        }
        QAction* action = menu->addAction(caption);
        action->setEnabled(item->Enabled());
        action->setCheckable(item->Checked());
        action->setChecked(item->Checked());
        if (item->Default()) {
            QFont bold = action->font();
            bold.setBold(true);
            action->setFont(bold);
        }
        std::weak_ptr<bool> alive = item->AliveToken();
        QObject::connect(action, &QAction::triggered, menu, [alive, item] {
            QMetaObject::invokeMethod(
                qApp,
                [alive, item] {
                    const std::shared_ptr<bool> token = alive.lock();
                    if (!token || !*token) return;
                    try {
                        item->Click();
                    } catch (...) {
                        HandleControlException(std::current_exception());
                    }
                },
                Qt::QueuedConnection);
        });
    }
}

} // namespace

TPopupMenu::TPopupMenu(TComponent* AOwner)
    : TComponent(AOwner), FItems(std::make_unique<TMenuItem>(nullptr)), FShown(std::make_shared<TShown>()) {}

TPopupMenu::~TPopupMenu() {
    Destroying();
    CloseMenu();
}

void TPopupMenu::Popup(int X, int Y) {
    if (!IsMainThread()) throw Exception("A menu is shown from the main thread only");
    if (OnPopup) OnPopup(this);
    CloseMenu();
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    FillMenu(menu, FItems.get());
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu] { menu->deleteLater(); });
    FShown->menu = menu;
    menu->popup(QPoint(X, Y));
}

void TPopupMenu::CloseMenu() {
    if (QMenu* menu = FShown->menu) {
        FShown->menu = nullptr;
        menu->close();
        menu->deleteLater();
    }
}

QMenu* TPopupMenu::ShownMenu() const {
    QMenu* menu = FShown->menu;
    return menu && menu->isVisible() ? menu : nullptr;
}

void TPopupMenu::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == opRemove && AComponent == PopupComponent) PopupComponent = nullptr;
}

} // namespace Platform
