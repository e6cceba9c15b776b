#include "Platform/Vcl/Messages.h"

namespace Platform {

void TMessageTarget::Dispatch(TMessage& Message) {
    auto it = FHandlers.find(Message.Msg);
    if (it == FHandlers.end()) {
        DefaultHandler(Message);
        return;
    }
    // A handler may replace handlers while it runs; it runs from a copy.
    const TWndMethod handler = it->second;
    handler(Message);
}

void TMessageTarget::DefaultHandler(TMessage&) {}

void TMessageTarget::SetMessageHandler(UINT Msg, TWndMethod Handler) {
    if (Handler)
        FHandlers[Msg] = std::move(Handler);
    else
        FHandlers.erase(Msg);
}

TWndMethod TMessageTarget::MessageHandler(UINT Msg) {
    auto it = FHandlers.find(Msg);
    if (it != FHandlers.end()) return it->second;
    return [this](TMessage& m) { DefaultHandler(m); };
}

} // namespace Platform
