#include "Platform/Base/Component.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace Platform {

namespace {

// One lock for every component's link lists: links join two components, and
// a per-component lock would have to be taken in pairs.
std::recursive_mutex& LinkLock() {
    static std::recursive_mutex lock;
    return lock;
}

void EraseOne(std::vector<TComponent*>& list, TComponent* item) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) list.erase(it);
}

} // namespace

std::string TObject::ClassName() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Namespaces are not part of a class name here; template arguments stay.
    const size_t args = name.find('<');
    const size_t scope = name.rfind("::", args);
    if (scope != std::string::npos) name.erase(0, scope + 2);
    return name;
}

TComponent::TComponent(TComponent* AOwner) : FOwner(nullptr) {
    if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    Destroying();
    for (;;) {
        TComponent* child = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(LinkLock());
            if (FComponents.empty()) break;
            child = FComponents.back();
            FComponents.pop_back();
            child->FOwner = nullptr;
        }
        delete child;
    }
    if (FOwner) FOwner->RemoveComponent(this);
}

std::vector<TComponent*> TComponent::Components() const {
    std::lock_guard<std::recursive_mutex> guard(LinkLock());
    return FComponents;
}

int TComponent::ComponentCount() const {
    std::lock_guard<std::recursive_mutex> guard(LinkLock());
    return static_cast<int>(FComponents.size());
}

void TComponent::InsertComponent(TComponent* AComponent) {
    {
        std::lock_guard<std::recursive_mutex> guard(LinkLock());
        FComponents.push_back(AComponent);
        AComponent->FOwner = this;
    }
    Notification(AComponent, opInsert);
}

void TComponent::RemoveComponent(TComponent* AComponent) {
    {
        std::lock_guard<std::recursive_mutex> guard(LinkLock());
        EraseOne(FComponents, AComponent);
        AComponent->FOwner = nullptr;
    }
    Notification(AComponent, opRemove);
}

void TComponent::FreeNotification(TComponent* AComponent) {
    if (!AComponent || AComponent == this) return;
    std::lock_guard<std::recursive_mutex> guard(LinkLock());
    // A side that is being destroyed has sent its notifications already; a
    // link made now would outlive it.
    if (IsDestroying() || AComponent->IsDestroying()) return;
    if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) == FFreeNotifies.end())
        FFreeNotifies.push_back(AComponent);
    if (std::find(AComponent->FFreeNotifies.begin(), AComponent->FFreeNotifies.end(), this) ==
        AComponent->FFreeNotifies.end())
        AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
    if (!AComponent) return;
    std::lock_guard<std::recursive_mutex> guard(LinkLock());
    EraseOne(FFreeNotifies, AComponent);
    EraseOne(AComponent->FFreeNotifies, this);
}

void TComponent::Destroying() {
    std::vector<TComponent*> partners;
    {
        std::lock_guard<std::recursive_mutex> guard(LinkLock());
        if (IsDestroying()) return;
        FComponentState.fetch_or(csDestroying);
        partners.swap(FFreeNotifies);
        for (TComponent* partner : partners)
            EraseOne(partner->FFreeNotifies, this);
    }
    for (TComponent* partner : partners)
        partner->Notification(this, opRemove);
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*Operation*/) {}

} // namespace Platform
