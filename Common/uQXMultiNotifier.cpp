#include "uQXMultiNotifier.h"

#include <algorithm>
#include <cinttypes>
#include <mutex>
#include <unordered_set>

#include "uQXLog.h"

using Platform::TComponent;
using Platform::TObject;

namespace {

constexpr const char* SRepeatRegistration = "重复注册的消息通知, %" PRIXPTR ".%s, KeyID %d->%d";
constexpr const char* STooMany = "TQXMultiNotifier.DoNotifier: 有太多的事件通知函数";
constexpr const char* SNobodyRegistered = "TQXMultiNotifier.DoNotifier: 没有注册%d事件通知函数";
constexpr const char* SModeNotImplemented = "未实现的事件消息模型";
constexpr const char* SNoThreadMgr = "TQXMultiNotifier.DoNotifier: no thread manager for mode %d";

// The keys of the registrations that exist, across all notifiers: a queued
// delivery may run after its notifier is gone and must not look at it.
std::mutex g_LiveLock;
std::unordered_set<uint64_t> g_LiveKeys;
std::atomic<uint64_t> g_NextKey{1};

uint64_t NewKey() {
    const uint64_t key = g_NextKey.fetch_add(1);
    std::lock_guard<std::mutex> guard(g_LiveLock);
    g_LiveKeys.insert(key);
    return key;
}

void ForgetKey(uint64_t Key) {
    std::lock_guard<std::mutex> guard(g_LiveLock);
    g_LiveKeys.erase(Key);
}

bool KeyLive(uint64_t Key) {
    std::lock_guard<std::mutex> guard(g_LiveLock);
    return g_LiveKeys.count(Key) != 0;
}

// Guards the registry pointer for as long as someone uses the registry
// through it, so that freeing the registry never pulls it from under them.
std::recursive_mutex g_RegistryLock;
TQXMultiNotifierManager* g_Registry = nullptr;

} // namespace

// --- TQXMultiNotifier ------------------------------------------------------------

TQXMultiNotifier::TQXMultiNotifier(TComponent* AOwner) : TComponent(AOwner) {
    std::lock_guard<std::recursive_mutex> guard(g_RegistryLock);
    CreateMultiNotifierManager()->Add(this);
}

TQXMultiNotifier::~TQXMultiNotifier() {
    Destroying();
    {
        std::lock_guard<std::recursive_mutex> guard(g_RegistryLock);
        if (g_Registry) g_Registry->Remove(this);
    }
    Platform::TLockGuard guard(FLock);
    for (const TNotifyRegistration& r : FList)
        ForgetKey(r.Key);
    FList.clear();
}

void TQXMultiNotifier::RegisterNotify(TObject* Owner, int32_t EventID, TExecuteMethod Method, uint8_t Mode,
                                      int32_t Count) {
    if (!Owner || !Method.Assigned() || OwnerIsDestroying(Owner)) return;
    if (auto* component = dynamic_cast<TComponent*>(Owner)) component->FreeNotification(this);
    int32_t oldEvent = 0;
    {
        Platform::TLockGuard guard(FLock);
        // Checked again under the lock that UnregisterAll takes, so that an
        // object whose destruction has begun cannot slip in after it left.
        if (OwnerIsDestroying(Owner)) return;
        auto it = std::find_if(FList.begin(), FList.end(), [&](const TNotifyRegistration& r) {
            return r.Owner == Owner && r.Method.Code == Method.Code;
        });
        if (it == FList.end()) {
            FList.push_back(TNotifyRegistration{EventID, Owner, Method, Count, Mode, NewKey()});
            return;
        }
        oldEvent = it->EventID;
        it->EventID = EventID;
        it->Method = Method;
        it->Count = Count;
        it->Mode = Mode;
    }
    WriteLogFmt(SRepeatRegistration, reinterpret_cast<uintptr_t>(Owner), Owner->ClassName().c_str(), oldEvent,
                EventID);
}

int32_t TQXMultiNotifier::UnregisterNotify(TObject* Owner, TExecuteMethod Method) {
    if (!Owner) return 0;
    Platform::TLockGuard guard(FLock);
    const auto removed = std::erase_if(FList, [&](const TNotifyRegistration& r) {
        if (r.Owner != Owner || (Method.Assigned() && r.Method.Code != Method.Code)) return false;
        ForgetKey(r.Key);
        return true;
    });
    return static_cast<int32_t>(removed);
}

void TQXMultiNotifier::SetDefaultMode(uint8_t Mode) {
    FDefaultMode.store(Mode == NotifyModeDefault ? NotifyModeDirect : Mode);
}

std::vector<TNotifyRegistration> TQXMultiNotifier::Registrations() const {
    Platform::TLockGuard guard(FLock);
    return FList;
}

int32_t TQXMultiNotifier::DoNotifier(int32_t EventID, const void* Param, int32_t ParamSize, bool CopyParam) {
    std::vector<TDelivery> snapshot;
    {
        Platform::TLockGuard guard(FLock);
        for (size_t i = FList.size(); i-- > 0 && snapshot.size() < static_cast<size_t>(MaxNotifyCount);) {
            TNotifyRegistration& r = FList[i];
            if (r.Count == 0) {
                ForgetKey(r.Key);
                FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (r.EventID >= 0 && EventID >= 0 && r.EventID != EventID) continue;
            TDelivery delivery{r.Owner, r.Method, r.Mode, r.Key};
            if (r.Count > 0 && --r.Count == 0) {
                // Used up by this firing, which still delivers it.
                ForgetKey(r.Key);
                delivery.Key = 0;
                FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
            }
            snapshot.push_back(delivery);
        }
    }
    if (snapshot.size() >= static_cast<size_t>(MaxNotifyCount)) WriteLog(STooMany);
    if (snapshot.empty()) WriteLogFmt(SNobodyRegistered, EventID);
    // Taken newest first, delivered in registration order.
    for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
        Deliver(*it, Param, ParamSize, CopyParam);
    return static_cast<int32_t>(snapshot.size());
}

void TQXMultiNotifier::Deliver(const TDelivery& Delivery, const void* Param, int32_t ParamSize,
                               bool CopyParam) {
    uint8_t mode = Delivery.Mode & NotifyModeMask;
    if (mode == NotifyModeDefault) mode = FDefaultMode.load() & NotifyModeMask;
    // A queued task gets its own copy from the thread manager; the other modes get one here.
    const bool queued = mode == NotifyModeWorker || mode == NotifyModeWorker0 || mode == NotifyModeMainQueued;
    std::vector<uint8_t> copy;
    void* block = const_cast<void*>(Param);
    if (CopyParam && Param && !queued) {
        if (ParamSize > 0)
            copy.assign(static_cast<const uint8_t*>(Param), static_cast<const uint8_t*>(Param) + ParamSize);
        block = copy.empty() ? nullptr : copy.data();
    }
    const TTaskGuard guard = Delivery.Key != 0 ? TTaskGuard{&KeyLive, Delivery.Key} : TTaskGuard{};

    if (mode == NotifyModeDirect) {
        // A handler delivered earlier in this firing may have unregistered this one.
        if (guard.Allows()) Delivery.Method(nullptr, block, ParamSize);
        return;
    }
    if (mode < NotifyModeNewThread || mode > NotifyModeMainQueued) {
        WriteLog(SModeNotImplemented);
        return;
    }
    TQXThreadMgr* mgr = ThreadMgr();
    if (!mgr) {
        WriteLogFmt(SNoThreadMgr, mode);
        return;
    }
    switch (mode) {
    case NotifyModeNewThread:
        mgr->RunInNewThread(Delivery.Owner, block, Delivery.Method, ParamSize, false, true, guard);
        break;
    case NotifyModeWorker:
        mgr->QueueTask(Delivery.Owner, block, Delivery.Method, ParamSize, 0, 0, -1, guard);
        break;
    case NotifyModeWorker0:
        mgr->QueueTask(Delivery.Owner, block, Delivery.Method, ParamSize, 0, 0, 0, guard);
        break;
    case NotifyModeMainWait:
        mgr->RunInMainThread(Delivery.Owner, block, Delivery.Method, ParamSize, false, 0, guard);
        break;
    case NotifyModeMainQueued:
        mgr->QueueSyncTask(Delivery.Owner, block, Delivery.Method, ParamSize, 0, 0, -1, guard);
        break;
    default:
        break;
    }
}

void TQXMultiNotifier::Notification(TComponent* AComponent, Platform::TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation == Platform::opRemove && AComponent) UnregisterNotify(AComponent);
}

// --- TQXMultiNotifierManager ---------------------------------------------------------

TQXMultiNotifierManager::~TQXMultiNotifierManager() {
    BeginDestroy();
    std::lock_guard<TQXCriticalSection> guard(FLock);
    FList.clear();
}

void TQXMultiNotifierManager::Add(TQXMultiNotifier* ANotifier) {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    if (std::find(FList.begin(), FList.end(), ANotifier) == FList.end()) FList.push_back(ANotifier);
}

void TQXMultiNotifierManager::Remove(TQXMultiNotifier* ANotifier) {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    std::erase(FList, ANotifier);
}

int32_t TQXMultiNotifierManager::Count() const {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    return static_cast<int32_t>(FList.size());
}

void TQXMultiNotifierManager::UnregisterAll(TObject* Owner, TExecuteMethod Method) {
    std::lock_guard<TQXCriticalSection> guard(FLock);
    for (TQXMultiNotifier* notifier : FList)
        notifier->UnregisterNotify(Owner, Method);
}

// --- The global registry -------------------------------------------------------------

TQXMultiNotifierManager* MultiNotifierManager() {
    std::lock_guard<std::recursive_mutex> guard(g_RegistryLock);
    return g_Registry;
}

TQXMultiNotifierManager* CreateMultiNotifierManager() {
    std::lock_guard<std::recursive_mutex> guard(g_RegistryLock);
    if (!g_Registry) g_Registry = new TQXMultiNotifierManager;
    return g_Registry;
}

void FreeMultiNotifierManager() {
    TQXMultiNotifierManager* registry = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(g_RegistryLock);
        registry = g_Registry;
        g_Registry = nullptr;
    }
    delete registry;
}

void UnregisterFromAllNotifiers(TObject* Owner, TExecuteMethod Method) {
    std::lock_guard<std::recursive_mutex> guard(g_RegistryLock);
    if (g_Registry) g_Registry->UnregisterAll(Owner, Method);
}
