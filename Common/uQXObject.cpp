#include "uQXObject.h"

#include <exception>

#include "Platform/Win/Messages.h"
#include "uQXExceptionLog.h"
#include "uQXMultiNotifier.h"
#include "uQXThreadUtils.h"

TQXObject::~TQXObject() {
    BeginDestroy();
    if (FWindowHandle != 0 && FWindowHandle != OwnerWindowHandle) Platform::DeallocateHWnd(FWindowHandle);
}

void TQXObject::BeginDestroy() {
    if (FDestroying.exchange(true)) return;
    // Called from destructors: nothing may escape.
    try {
        // Registrations first: a firing after this point queues nothing more
        // for the object, and RemoveTasks then sweeps what was queued before.
        UnregisterFromAllNotifiers(this);
        if (TQXThreadMgr* mgr = ThreadMgr()) mgr->RemoveTasks(this, true, {});
    } catch (const std::exception& e) {
        ReportException(e);
    } catch (...) {
        ReportException(0, 0, "Unknown exception", "Exception");
    }
}
