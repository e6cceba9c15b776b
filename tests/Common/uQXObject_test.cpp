// The base object: destruction unregisters it, refuses new work, waits for
// its running task and drops its queued ones, and releases its window.
#include "uQXObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "Platform/Base/Thread.h"
#include "Platform/Win/Messages.h"
#include "support/Waiting.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

using Platform::TThread;

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("qxobject");

using testsupport::WaitUntil;

// What the test sees of a TWorkingObject; outlives it.
struct TWitness {
    std::atomic<bool> running{false};
    std::atomic<bool> completed{false};
    std::atomic<bool> sawMemberWhole{false};
    std::atomic<int> laterRuns{0};
    std::atomic<int> handlerRuns{0};
    Platform::TObject* self = nullptr; // never dereferenced once the object is gone
};

// A derived object whose long task uses its own member until it is told
// that its destruction has begun; its destructor begins with BeginDestroy.
class TWorkingObject : public TQXObject {
public:
    explicit TWorkingObject(TWitness& AWitness) : Witness(AWitness) { Witness.self = this; }
    ~TWorkingObject() override {
        BeginDestroy();
        Member.clear();
    }

    void LongTask(TThread*, void*, int32_t) {
        Witness.running = true;
        // Runs on until the owner's queue was swept by its destruction.
        WaitUntil([this] { return Destroying() && ThreadMgr()->GetTaskCount(this, Later()) == 1; });
        // New work is refused from now on.
        ThreadMgr()->QueueTask(this, nullptr, Later(), 0, 0, 0, -1);
        ThreadMgr()->RunInNewThread(this, nullptr, Later(), 0);
        Witness.sawMemberWhole = Member == "whole";
        Witness.completed = true;
    }
    void LaterTask(TThread*, void*, int32_t) { ++Witness.laterRuns; }
    void Handler(TThread*, void*, int32_t) { ++Witness.handlerRuns; }

    TExecuteMethod Long() { return MakeExecuteMethod<&TWorkingObject::LongTask>(this); }
    TExecuteMethod Later() { return MakeExecuteMethod<&TWorkingObject::LaterTask>(this); }
    TExecuteMethod OnEvent() { return MakeExecuteMethod<&TWorkingObject::Handler>(this); }

    TWitness& Witness;
    std::string Member = "whole";
};

class QXObject : public testing::Test {
protected:
    void SetUp() override {
        Mgr = CreateThreadMgr();
        CreateMultiNotifierManager();
    }
    void TearDown() override {
        FreeThreadMgr();
        FreeMultiNotifierManager();
    }
    TQXThreadMgr* Mgr = nullptr;
};

TEST_F(QXObject, DestroyedWhileItsTaskRuns) {
    TWitness witness;
    TQXMultiNotifier notifier;
    auto* object = new TWorkingObject(witness);
    notifier.RegisterNotify(object, 9, object->OnEvent(), 3);
    // Both on worker 0, so the second waits behind the first.
    Mgr->QueueTask(object, nullptr, object->Long(), 0, 0, 0, 0);
    Mgr->QueueTask(object, nullptr, object->Later(), 0, 0, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return witness.running.load(); }));

    delete object;
    EXPECT_TRUE(witness.completed) << "the destructor returned before the running task ended";
    EXPECT_TRUE(witness.sawMemberWhole);
    EXPECT_EQ(Mgr->GetTaskCount(witness.self), 0) << "compares the address only";
    EXPECT_TRUE(notifier.Registrations().empty());

    // Nothing of the object runs afterwards: its queued task is gone, and a
    // firing finds nobody.
    notifier.DoNotifier(9, nullptr, 0, false);
    TWitness markerWitness;
    TWorkingObject marker(markerWitness);
    Mgr->QueueTask(&marker, nullptr, marker.Later(), 0, 0, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return markerWitness.laterRuns == 1; }));
    EXPECT_EQ(witness.laterRuns, 0);
    EXPECT_EQ(witness.handlerRuns, 0);
}

TEST_F(QXObject, NoRegistrationIsTakenWhileBeingDestroyed) {
    TWitness witness;
    TQXMultiNotifier notifier;
    TWorkingObject object(witness);
    object.BeginDestroy();
    notifier.RegisterNotify(&object, 9, object.OnEvent(), 1);
    EXPECT_TRUE(notifier.Registrations().empty());
}

class TWindowedObject : public TQXObject {
public:
    TWindowedObject() {
        FWindowHandle = Platform::AllocateHWnd(
            [](Platform::UINT, Platform::WPARAM, Platform::LPARAM) { return Platform::LRESULT{0}; });
    }
    Platform::HWND Window() const { return FWindowHandle; }
};

TEST_F(QXObject, ReleasesItsMessageWindow) {
    Platform::HWND window = 0;
    {
        TWindowedObject object;
        window = object.Window();
        ASSERT_TRUE(Platform::IsWindow(window));
    }
    EXPECT_FALSE(Platform::IsWindow(window));
}

} // namespace
