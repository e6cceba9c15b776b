// Ownership and free notification of components.
#include "Platform/Base/Component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Platform;

namespace {

struct TNote {
    const TComponent* receiver;
    const TComponent* about;
    TOperation operation;
    bool aboutDestroying;
};

// Records every notification it gets, with the state of the component it is about.
class TRecorder : public TComponent {
public:
    TRecorder(TComponent* AOwner, std::vector<TNote>& ALog) : TComponent(AOwner), Log(ALog) {}
    ~TRecorder() override { Destroying(); }
    std::vector<TNote>& Log;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        TComponent::Notification(AComponent, Operation);
        Log.push_back({this, AComponent, Operation, AComponent->IsDestroying()});
    }
};

// A component whose derived member must still be whole when others hear of its destruction.
class TWithMember : public TComponent {
public:
    explicit TWithMember(std::vector<std::string>& AWitness) : TComponent(nullptr), Witness(AWitness) {}
    ~TWithMember() override {
        Destroying();
        Destroying(); // idempotent
    }
    std::string Member = "whole";
    std::vector<std::string>& Witness;
};

class TWitness : public TComponent {
public:
    TWitness() : TComponent(nullptr) {}
    TWithMember* Watched = nullptr;
    std::vector<std::string> Seen;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override {
        if (Operation == opRemove && AComponent == Watched) Seen.push_back(Watched->Member);
    }
};

TEST(Component, OwnerFreesItsComponentsAndAChildLeavesItsOwner) {
    std::vector<TNote> log;
    auto* owner = new TRecorder(nullptr, log);
    auto* a = new TRecorder(owner, log);
    auto* b = new TRecorder(owner, log);
    EXPECT_EQ(a->Owner(), owner);
    EXPECT_EQ(owner->Components(), (std::vector<TComponent*>{a, b}));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].operation, opInsert);
    EXPECT_EQ(log[0].about, a);

    log.clear();
    delete a;
    EXPECT_EQ(owner->Components(), (std::vector<TComponent*>{b}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].receiver, owner);
    EXPECT_EQ(log[0].operation, opRemove);

    // b goes with its owner (ASan reports a leak or double free otherwise).
    delete owner;
}

TEST(Component, FreeNotificationReachesBothSidesWhileTheDyingOneIsWhole) {
    std::vector<TNote> log;
    auto* a = new TRecorder(nullptr, log);
    auto* b = new TRecorder(nullptr, log);
    a->FreeNotification(b);
    a->FreeNotification(b); // linking again adds nothing

    delete a;
    ASSERT_EQ(log.size(), 1u) << "one notification, to the partner";
    EXPECT_EQ(log[0].receiver, b);
    EXPECT_EQ(log[0].about, a);
    EXPECT_EQ(log[0].operation, opRemove);
    EXPECT_TRUE(log[0].aboutDestroying) << "csDestroying is set before anybody hears";

    // The link went with a: b's destruction notifies nobody.
    log.clear();
    delete b;
    EXPECT_TRUE(log.empty());
}

TEST(Component, RemovedLinkNotifiesNobody) {
    std::vector<TNote> log;
    TRecorder a(nullptr, log), b(nullptr, log);
    {
        TRecorder c(nullptr, log);
        a.FreeNotification(&c);
        c.RemoveFreeNotification(&a); // either side may undo it
    }
    EXPECT_TRUE(log.empty());
}

TEST(Component, DestroyingFirstLetsPartnersSeeDerivedMembers) {
    std::vector<std::string> unused;
    TWitness witness;
    auto* watched = new TWithMember(unused);
    witness.Watched = watched;
    watched->FreeNotification(&witness);
    delete watched;
    EXPECT_EQ(witness.Seen, (std::vector<std::string>{"whole"}));
}

TEST(Component, NoLinkIsMadeWithAComponentBeingDestroyed) {
    std::vector<TNote> log;
    TRecorder keeper(nullptr, log);
    auto* dying = new TRecorder(nullptr, log);
    dying->Destroying();
    dying->FreeNotification(&keeper);
    keeper.FreeNotification(dying);
    delete dying; // a link made now would leave keeper with a dangling partner
    EXPECT_TRUE(log.empty());
}

TEST(Object, ClassNameIsTheMostDerivedClassWithoutNamespaces) {
    std::vector<TNote> log;
    TRecorder r(nullptr, log);
    TComponent c(nullptr);
    const TObject& asObject = r;
    EXPECT_EQ(asObject.ClassName(), "TRecorder");
    EXPECT_EQ(c.ClassName(), "TComponent");
}

} // namespace
