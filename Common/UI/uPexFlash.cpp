#include "uPexFlash.h"

#include <algorithm>
#include <cstring>

#include "Platform/Flash/ProgramResources.h"
#include "Platform/Vcl/WinApi.h"
#include "uQXFileUtils.h"

using namespace Platform;

namespace {

constexpr int kInitialSize = 10;

uint32_t FlashLittleEndian32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TShiftState KeyShiftState() {
    TShiftState shift;
    if (GetKeyState(VK_SHIFT) & 0x8000) shift.Include(ssShift);
    if (GetKeyState(VK_CONTROL) & 0x8000) shift.Include(ssCtrl);
    if (GetKeyState(VK_MENU) & 0x8000) shift.Include(ssAlt);
    return shift;
}

bool IsMouseMessageForMovie(UINT msg) {
    return (msg >= WM_MOUSEMOVE && msg <= WM_LBUTTONDBLCLK) || msg == WM_MOUSEWHEEL;
}

} // namespace

TPexFlashControl::TPexFlashControl(TComponent* AOwner) : TPexControl(AOwner) {
    SetPixelHitTest(false);
    SetControlStyle(ControlStyle().Include(csAcceptsControls));
    SetColor(clWhite);
    SetBounds(0, 0, kInitialSize, kInitialSize);
    SetMessageHandler(CM_HITTEST, [this](TMessage& m) {
        if (!FAllowMouseEvents) {
            m.Result = 0;
            return;
        }
        bool isMe = true;
        if (OnHitTest) {
            const TPoint p = LParamToPoint(m.LParam);
            OnHitTest(this, p.X, p.Y, isMe);
        }
        m.Result = isMe ? 1 : 0;
    });
    const TWndMethod colorChanged = MessageHandler(CM_COLORCHANGED);
    SetMessageHandler(CM_COLORCHANGED, [this, colorChanged](TMessage& m) {
        colorChanged(m);
        ApplyColor();
    });
}

TPexFlashControl::~TPexFlashControl() {
    try {
        StopMovie();
    } catch (...) {
        HandleControlException(std::current_exception());
    }
    // The player's view lies in this control's widget: it goes first.
    FPlayer.reset();
}

TFlashPlayer* TPexFlashControl::GetFlashInterface() {
    if (FPlayer) return FPlayer.get();
    if (FCreateTried) return nullptr;
    FCreateTried = true;
    try {
        FPlayer = std::make_unique<TFlashPlayer>(Widget());
    } catch (const Exception& e) {
        FCreateError = e.Message;
        return nullptr;
    }
    FPlayer->SetVisible(FInPlaceActive);
    // The control plays its movies transparent only (PlayMovie); saying so
    // before the page first paints spares the player a fresh page later.
    FPlayer->SetTransparent(true);
    ApplyColor();
    FPlayer->OnFSCommand = [this](const std::string& command, const std::string& args) {
        if (OnFSCommand) OnFSCommand(this, command, args);
    };
    FPlayer->OnReadyStateChange = [this](int state) {
        if (state == kFlashReadyComplete) InvalidateRect(nullptr, false);
        if (OnReadyStateChange) OnReadyStateChange(this, state);
    };
    FPlayer->OnProgress = [this](int percent) {
        if (OnProgress) OnProgress(this, percent);
    };
    return FPlayer.get();
}

void TPexFlashControl::ApplyColor() {
    if (!FPlayer) return;
    const COLORREF bgr = ColorToRGB(Color());
    FPlayer->SetBackgroundColor((bgr & 0xFF) << 16 | (bgr & 0xFF00) | (bgr >> 16 & 0xFF));
}

void TPexFlashControl::SetInPlaceActive(bool Value) {
    if (Value) {
        if (!GetFlashInterface()) return;
    } else if (!FPlayer) {
        return;
    }
    if (FInPlaceActive == Value) return;
    FInPlaceActive = Value;
    // The view composes over the parent's painting: a windowless object.
    FWindowless = Value;
    FPlayer->SetVisible(Value);
    InvalidateRect(nullptr, false);
}

bool TPexFlashControl::LoadMovie(const std::string& NameOrFile, const std::string& ResType) {
    StopMovie();
    if (!ResType.empty()) {
        const TResourceBytes resource = FindResource(NameOrFile, ResType);
        if (!resource) return false;
        TMemoryStream stream;
        if (!resource->empty()) stream.Write(resource->data(), static_cast<int64_t>(resource->size()));
        stream.SetPosition(0);
        return LoadMovieFromStream(stream);
    }
    if (!WideFileExists(NameOrFile)) return false;
    TFileStreamW file(NameOrFile, fmOpenRead | fmShareDenyNone);
    return LoadMovieFromStream(file);
}

bool TPexFlashControl::LoadMovieFromStream(TStream& Stream) {
    // A player that could not be made is not tried again; one not made yet
    // is made only for bytes that can be a movie.
    if (FCreateTried && !FPlayer) return false;
    const int64_t start = Stream.Position();
    uint8_t head[kSwfFixedHeaderSize] = {};
    if (start < 0 || Stream.Read(head, sizeof head) != static_cast<int64_t>(sizeof head)) return false;
    const uint32_t length = FlashLittleEndian32(head + 4);
    if (length < kSwfFixedHeaderSize) return false;

    std::vector<uint8_t> movie;
    if (std::memcmp(head, kSwfCompressedSignature, 3) == 0) {
        // The player gets the plain movie: "FWS", the version, the declared
        // length, then the body inflated up to that length and no further
        // (a length past the movie bound raises here, before any player).
        const std::vector<uint8_t> body = InflateSwfBody(Stream, length - kSwfFixedHeaderSize);
        movie.reserve(kSwfFixedHeaderSize + body.size());
        movie.insert(movie.end(), {'F', 'W', 'S', head[3], head[4], head[5], head[6], head[7]});
        movie.insert(movie.end(), body.begin(), body.end());
    } else {
        // The declared length, or what the stream holds when that is less.
        Stream.SetPosition(start);
        const int64_t available = std::max<int64_t>(0, Stream.Size() - start);
        movie.resize(static_cast<size_t>(std::min<int64_t>(length, available)));
        const int64_t got = movie.empty() ? 0 : Stream.Read(movie.data(), static_cast<int64_t>(movie.size()));
        movie.resize(static_cast<size_t>(std::max<int64_t>(0, got)));
    }

    TFlashPlayer* player = GetFlashInterface();
    if (!player) return false;
    FMovieHeader = TSWFHeader();
    {
        TMemoryStream copy;
        copy.Write(movie.data(), static_cast<int64_t>(movie.size()));
        copy.SetPosition(0);
        if (!ReadSwfHeader(copy, FMovieHeader)) FMovieHeader = TSWFHeader();
    }
    player->LoadMovie(std::move(movie));
    return true;
}

void TPexFlashControl::PlayMovie() {
    // Only a player that exists plays: one made here would have no movie.
    TFlashPlayer* player = FPlayer.get();
    if (!player || player->Playing()) return;
    player->SetScaleMode(fsmExactFit);
    player->SetTransparent(true);
    SetInPlaceActive(true);
    player->Play();
}

void TPexFlashControl::StopMovie() {
    if (!FPlayer) return;
    FPlayer->Stop();
    SetInPlaceActive(false);
}

bool TPexFlashControl::Playing() const {
    return FPlayer && FPlayer->Playing();
}

void TPexFlashControl::InvalidateRect(const TRect* Rect, bool Erase) {
    if (OnInvalidate) {
        OnInvalidate(this);
        return;
    }
    TWinControl* parent = Parent();
    if (!Visible() || !parent || !parent->HandleAllocated()) return;
    if (!Rect) {
        Platform::InvalidateRect(parent->Handle(), nullptr, Erase);
        return;
    }
    TRect r;
    if (IntersectRect(r, *Rect, BoundsRect())) Platform::InvalidateRect(parent->Handle(), &r, Erase);
}

void TPexFlashControl::InvalidateRgn(const TRgn* Rgn, bool Erase) {
    if (OnInvalidate) {
        OnInvalidate(this);
        return;
    }
    TWinControl* parent = Parent();
    if (!parent || !parent->HandleAllocated()) return;
    TRect box;
    if (Rgn && Rgn->GetBox(box) != NULLREGION) {
        Platform::InvalidateRect(parent->Handle(), &box, Erase);
        return;
    }
    Platform::InvalidateRect(parent->Handle(), nullptr, Erase);
}

void TPexFlashControl::Paint(TGPGraphics&) {
    // The movie draws itself: the player's view lies over the control's
    // area and lets the parent's painting show where the movie is transparent.
}

bool TPexFlashControl::OfferToPlayer(TMessage& Message) {
    if (!FPlayer || !FInPlaceActive) return false;
    LRESULT result = 0;
    if (!FPlayer->OnWindowMessage(Message.Msg, Message.WParam, Message.LParam, result)) return false;
    Message.Result = result;
    return true;
}

void TPexFlashControl::KeyEvent(TMessage& Message) {
    // The movie's own key events, as the control's.
    if (Message.Msg == WM_KEYDOWN || Message.Msg == WM_SYSKEYDOWN || Message.Msg == WM_KEYUP ||
        Message.Msg == WM_SYSKEYUP) {
        const bool down = Message.Msg == WM_KEYDOWN || Message.Msg == WM_SYSKEYDOWN;
        const TKeyEvent& event = down ? OnKeyDown : OnKeyUp;
        if (!event) return;
        uint16_t key = static_cast<uint16_t>(Message.WParam);
        event(this, key, KeyShiftState());
        Message.WParam = key;
    } else if (Message.Msg == WM_CHAR && OnKeyPress) {
        char16_t ch = static_cast<char16_t>(Message.WParam);
        OnKeyPress(this, ch);
        Message.WParam = ch;
    }
}

void TPexFlashControl::WndProc(TMessage& Message) {
    const UINT msg = Message.Msg;
    if (FAllowKeyEvents && msg >= WM_KEYDOWN && msg <= WM_KEYLAST) {
        KeyEvent(Message);
        OfferToPlayer(Message);
        return;
    }
    if (FAllowMouseEvents && IsMouseMessageForMovie(msg)) {
        bool isMe = true;
        if (OnHitTest && msg != WM_MOUSEWHEEL) {
            const TPoint p = LParamToPoint(Message.LParam);
            OnHitTest(this, p.X, p.Y, isMe);
        }
        // The movie takes the message; the control's own mouse events then
        // run as the movie's stock events would raise them.
        if (isMe) OfferToPlayer(Message);
    }
    TPexControl::WndProc(Message);
}
