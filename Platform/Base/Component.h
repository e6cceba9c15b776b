// TObject, the polymorphic root of the system's classes, and TComponent:
// ownership (an owner frees the components it owns) and free notification
// (components registered with each other hear when the other goes away).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

class TObject {
public:
    TObject() = default;
    virtual ~TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;

    // The name of the object's most derived class, without namespaces ("TQXThreadMgr").
    std::string ClassName() const;
};

enum TOperation { opInsert, opRemove };

// Bits of TComponent::ComponentState.
using TComponentState = uint32_t;
constexpr TComponentState csDestroying = 0x0001;

// A component and its links to other components.
//
// Why a derived class calls Destroying() first in its destructor: C++ runs
// the derived destructor bodies before ~TComponent, and by the time
// ~TComponent runs, the derived members are gone and the object's dynamic
// type has become TComponent. Components that hear of the destruction
// (the thread manager waits for the component's running tasks, a notifier
// drops its registrations) must hear of it while the object is still whole
// and while csDestroying already refuses new work. So every class whose
// members are used by tasks, handlers or notifications starts its destructor
// with Destroying(); the call is idempotent, and ~TComponent makes it too for
// classes that need nothing of the kind.
//
// The link lists are guarded by one process-wide lock, so that components
// may register with each other from any thread; Notification is always
// called with no lock held. The partners of a link must be alive while they
// are linked, as each one's destruction removes the link.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    // Destroying(), then frees the owned components (the newest first), then
    // leaves its owner's list.
    ~TComponent() override;

    TComponent* Owner() const { return FOwner; }
    // The owned components, in insertion order (a copy).
    std::vector<TComponent*> Components() const;
    int ComponentCount() const;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& AName) { FName = AName; }

    TComponentState ComponentState() const { return FComponentState.load(); }
    bool IsDestroying() const { return (ComponentState() & csDestroying) != 0; }

    // Links this component and AComponent both ways: each hears (through
    // Notification with opRemove) when the other is destroyed. Linking again
    // does nothing; nothing is linked once either side is being destroyed.
    void FreeNotification(TComponent* AComponent);
    // Undoes the link made by FreeNotification.
    void RemoveFreeNotification(TComponent* AComponent);

    // Sets csDestroying and sends opRemove to every linked component, once.
    void Destroying();

protected:
    // opInsert: AComponent became owned by this one; opRemove: it left this
    // component's list, or a linked component is being destroyed.
    virtual void Notification(TComponent* AComponent, TOperation Operation);

private:
    void InsertComponent(TComponent* AComponent);
    void RemoveComponent(TComponent* AComponent);

    TComponent* FOwner;
    std::vector<TComponent*> FComponents;   // guarded by the link lock
    std::vector<TComponent*> FFreeNotifies; // guarded by the link lock
    std::string FName;
    std::atomic<TComponentState> FComponentState{0};
};

} // namespace Platform
