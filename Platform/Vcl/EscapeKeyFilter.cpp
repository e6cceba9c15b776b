#include "Platform/Vcl/EscapeKeyFilter.h"

#include <cstdint>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QObject>

namespace Platform {

class TEscapeKeyFilter::TFilter : public QObject {
public:
    TFilter(const TEscapeKeyOptions& Options, TEscapeKeyEvent OnEscape)
        : FOptions(Options), FOnEscape(std::move(OnEscape)) {
        if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
    }
    ~TFilter() override {
        if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        const QEvent::Type type = Event->type();
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease)
            return QObject::eventFilter(Watched, Event);
        const auto* key = static_cast<const QKeyEvent*>(Event);
        // The press on its way up: the same event, and no other key event
        // in between. Presses one after another come in one event object
        // at one address, so the address alone would swallow the second;
        // a release comes between two presses, and a held key's presses
        // carry times of their own.
        if (Event == FLast && type == QEvent::KeyPress && key->timestamp() == FLastTime) return false;
        FLast = nullptr;
        if (type != QEvent::KeyPress || key->key() != Qt::Key_Escape) return false;
        if (key->isAutoRepeat() && !FOptions.AutoRepeat) return false;
        FLast = Event;
        FLastTime = key->timestamp();
        bool handled = false;
        if (FOnEscape) FOnEscape(handled);
        return handled;
    }

private:
    TEscapeKeyOptions FOptions;
    TEscapeKeyEvent FOnEscape;
    const QEvent* FLast = nullptr;
    uint64_t FLastTime = 0;
};

TEscapeKeyFilter::TEscapeKeyFilter(const TEscapeKeyOptions& Options, TEscapeKeyEvent OnEscape)
    : FFilter(std::make_unique<TFilter>(Options, std::move(OnEscape))) {}

TEscapeKeyFilter::~TEscapeKeyFilter() = default;

} // namespace Platform
