// TApplicationEvents: the input of every window of the application as
// messages, before the windows get it. Mouse presses and double clicks
// (client and frame), focus changes and the application's activation reach
// OnMessage as WM_* messages whose hwnd is the window's handle (0 for one
// that has none yet) and whose lParam holds the screen point of a mouse
// message; what OnMessage marks handled goes no further.
#pragma once

#include <functional>
#include <memory>

#include "Platform/Base/Component.h"
#include "Platform/Win/WinTypes.h"

namespace Platform {

using TMessageEvent = std::function<void(MSG& Msg, bool& Handled)>;

class TApplicationEvents : public TComponent {
public:
    explicit TApplicationEvents(TComponent* AOwner);
    ~TApplicationEvents() override;

    TMessageEvent OnMessage;

private:
    class TFilter;
    std::unique_ptr<TFilter> FFilter;
};

} // namespace Platform
