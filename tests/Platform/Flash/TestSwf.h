// Small SWF movies written byte by byte for the Flash tests, from the file
// format's tables: the header (signature, version, length, frame rectangle,
// rate, count), and the tags SetBackgroundColor, DefineShape (one solid
// rectangle), PlaceObject2 (place or replace), DoAction with
// getURL("FSCommand:...", ...) at once or on a mouse press, with a counter
// and loadVariablesNum of a URL that carries it, with gotoAndPlay, ShowFrame
// and End; CountingMovie puts them together into a movie that shows
// two colours in turn and fetches a URL each turn. Compress turns a plain
// movie into a "CWS" one; ZlibBomb writes a small "CWS" file that claims
// and inflates to far more than it holds.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace testswf {

using TBytes = std::vector<uint8_t>;

constexpr int kTwipsPerPixel = 20;

// Bit fields, most significant bit first, as the format packs them.
class TBitWriter {
public:
    void Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (FBit == 0) FBytes.push_back(0);
            if ((value >> i) & 1u) FBytes.back() |= static_cast<uint8_t>(0x80u >> FBit);
            FBit = (FBit + 1) % 8;
        }
    }
    void PutSigned(int32_t value, int bits) { Put(static_cast<uint32_t>(value) & ((1u << bits) - 1u), bits); }
    TBytes Take() {
        FBit = 0;
        return std::move(FBytes);
    }

private:
    TBytes FBytes;
    int FBit = 0;
};

// The bits a signed field needs for these values.
inline int SignedBits(std::initializer_list<int32_t> values) {
    int bits = 1;
    for (int32_t v : values) {
        int need = 1;
        while (need < 31 && (v >= (1 << (need - 1)) || v < -(1 << (need - 1))))
            ++need;
        bits = std::max(bits, need);
    }
    return bits;
}

inline void Append(TBytes& to, const TBytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}
inline void Put16(TBytes& to, uint32_t v) {
    to.push_back(static_cast<uint8_t>(v));
    to.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(TBytes& to, uint32_t v) {
    Put16(to, v & 0xFFFF);
    Put16(to, v >> 16);
}

inline TBytes Rect(int32_t xmin, int32_t xmax, int32_t ymin, int32_t ymax, int nbits = 0) {
    if (nbits == 0) nbits = SignedBits({xmin, xmax, ymin, ymax});
    TBitWriter w;
    w.Put(static_cast<uint32_t>(nbits), 5);
    for (int32_t v : {xmin, xmax, ymin, ymax})
        w.PutSigned(v, nbits);
    return w.Take();
}

// A tag: the short header below 63 bytes of body, else the long one.
inline TBytes Tag(uint16_t code, const TBytes& body) {
    TBytes out;
    if (body.size() < 63) {
        Put16(out, static_cast<uint32_t>(code) << 6 | static_cast<uint32_t>(body.size()));
    } else {
        Put16(out, static_cast<uint32_t>(code) << 6 | 0x3F);
        Put32(out, static_cast<uint32_t>(body.size()));
    }
    Append(out, body);
    return out;
}

constexpr uint16_t kTagEnd = 0;
constexpr uint16_t kTagShowFrame = 1;
constexpr uint16_t kTagDefineShape = 2;
constexpr uint16_t kTagSetBackgroundColor = 9;
constexpr uint16_t kTagDoAction = 12;
constexpr uint16_t kTagPlaceObject2 = 26;

inline TBytes SetBackgroundColor(uint8_t r, uint8_t g, uint8_t b) {
    return Tag(kTagSetBackgroundColor, {r, g, b});
}
inline TBytes ShowFrame() {
    return Tag(kTagShowFrame, {});
}
inline TBytes End() {
    return Tag(kTagEnd, {});
}

// getURL("FSCommand:<command>", "<args>"), as ActionGetURL (0x83) and ActionEnd.
inline TBytes DoActionFSCommand(const std::string& command, const std::string& args) {
    const std::string url = "FSCommand:" + command;
    TBytes body{0x83};
    Put16(body, static_cast<uint32_t>(url.size() + 1 + args.size() + 1));
    body.insert(body.end(), url.begin(), url.end());
    body.push_back(0);
    body.insert(body.end(), args.begin(), args.end());
    body.push_back(0);
    body.push_back(0x00);
    return Tag(kTagDoAction, body);
}

// onMouseDown = function () { getURL("FSCommand:<command>", _xmouse); } on
// the main timeline, so that each press reports where it was: ActionPush of
// the name, ActionDefineFunction (no name, no parameters) whose body pushes
// the URL and _xmouse (ActionGetVariable) for ActionGetURL2,
// ActionSetVariable, ActionEnd.
inline TBytes DoActionOnMouseDownFSCommand(const std::string& command) {
    const std::string url = "FSCommand:" + command;
    const std::string xmouse = "_xmouse";
    TBytes code{0x96};
    Put16(code, static_cast<uint32_t>(1 + url.size() + 1 + 1 + xmouse.size() + 1));
    code.push_back(0); // a string
    code.insert(code.end(), url.begin(), url.end());
    code.push_back(0);
    code.push_back(0);
    code.insert(code.end(), xmouse.begin(), xmouse.end());
    code.push_back(0);
    code.push_back(0x1C); // get variable
    code.push_back(0x9A); // get URL 2, method none
    Put16(code, 1);
    code.push_back(0);
    const std::string name = "onMouseDown";
    TBytes body{0x96};
    Put16(body, static_cast<uint32_t>(1 + name.size() + 1));
    body.push_back(0);
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    body.push_back(0x9B); // define function
    Put16(body, 5);
    body.push_back(0); // no name
    Put16(body, 0);    // no parameters
    Put16(body, static_cast<uint32_t>(code.size()));
    Append(body, code);
    body.push_back(0x1D); // set variable
    body.push_back(0x00);
    return Tag(kTagDoAction, body);
}

// Shape Id (1 unless named): a solid rectangle (pixels) in one RGB colour.
inline TBytes DefineRectangleShape(int left, int top, int width, int height, uint8_t r, uint8_t g, uint8_t b,
                                   uint16_t id = 1) {
    const int32_t x = left * kTwipsPerPixel, y = top * kTwipsPerPixel;
    const int32_t w = width * kTwipsPerPixel, h = height * kTwipsPerPixel;
    TBytes body;
    Put16(body, id);
    Append(body, Rect(x, x + w, y, y + h));
    body.push_back(1); // one fill style: solid
    body.insert(body.end(), {0x00, r, g, b});
    body.push_back(0); // no line styles
    TBitWriter bits;
    bits.Put(1, 4); // fill style index bits
    bits.Put(0, 4); // line style index bits
    // Style change: move to the top-left corner, fill style 1 on the left of the edges.
    const int moveBits = SignedBits({x, y});
    bits.Put(0, 1);
    bits.Put(0b00101, 5); // new styles 0, line style 0, fill style 1, fill style 0 off, move to
    bits.Put(static_cast<uint32_t>(moveBits), 5);
    bits.PutSigned(x, moveBits);
    bits.PutSigned(y, moveBits);
    bits.Put(1, 1);
    // Four straight edges, each a horizontal or vertical line.
    const int edgeBits = SignedBits({w, h, -w, -h});
    const struct {
        bool vertical;
        int32_t delta;
    } edges[] = {{false, w}, {true, h}, {false, -w}, {true, -h}};
    for (const auto& e : edges) {
        bits.Put(1, 1); // edge
        bits.Put(1, 1); // straight
        bits.Put(static_cast<uint32_t>(edgeBits - 2), 4);
        bits.Put(0, 1); // not a general line
        bits.Put(e.vertical ? 1 : 0, 1);
        bits.PutSigned(e.delta, edgeBits);
    }
    bits.Put(0, 6); // end of shape
    Append(body, bits.Take());
    return Tag(kTagDefineShape, body);
}

// Places a character (1 unless named) at a depth (1 unless named); Replace:
// the character takes the place of the one already there (the move flag).
inline TBytes PlaceCharacter(uint16_t id = 1, uint16_t depth = 1, bool replace = false) {
    TBytes body{static_cast<uint8_t>(replace ? 0x03 : 0x02)};
    Put16(body, depth);
    Put16(body, id);
    return Tag(kTagPlaceObject2, body);
}

// --- Action records ---------------------------------------------------------------------------

// ActionPush (0x96) of strings.
inline void PushStrings(TBytes& code, std::initializer_list<std::string> values) {
    uint32_t size = 0;
    for (const std::string& v : values)
        size += static_cast<uint32_t>(1 + v.size() + 1);
    code.push_back(0x96);
    Put16(code, size);
    for (const std::string& v : values) {
        code.push_back(0); // a string
        code.insert(code.end(), v.begin(), v.end());
        code.push_back(0);
    }
}

constexpr uint8_t kActionPlay = 0x06;
constexpr uint8_t kActionGetVariable = 0x1C;
constexpr uint8_t kActionSetVariable = 0x1D;
constexpr uint8_t kActionStringAdd = 0x21;
constexpr uint8_t kActionIncrement = 0x50;
constexpr uint8_t kActionGotoFrame = 0x81;
constexpr uint8_t kActionGetURL2 = 0x9A;
// The flags of ActionGetURL2 as players read them (the file format's table
// lists the bits the other way round): load variables, no variables sent.
constexpr uint8_t kGetURL2LoadVariables = 0x80;

// <name> = 0 (ActionPush of the name and the integer, ActionSetVariable).
inline TBytes DoActionSetZero(const std::string& name) {
    TBytes body{0x96};
    Put16(body, static_cast<uint32_t>(1 + name.size() + 1 + 1 + 4));
    body.push_back(0);
    body.insert(body.end(), name.begin(), name.end());
    body.push_back(0);
    body.push_back(7); // a 32-bit integer
    Put32(body, 0);
    body.push_back(kActionSetVariable);
    body.push_back(0x00);
    return Tag(kTagDoAction, body);
}

// <counter> = <counter> + 1; loadVariablesNum(<url> + <counter>, 0): each
// run asks for the URL with the new count at its end.
inline TBytes DoActionCountAndLoadVariables(const std::string& counter, const std::string& url) {
    TBytes body;
    PushStrings(body, {counter, counter});
    body.push_back(kActionGetVariable);
    body.push_back(kActionIncrement);
    body.push_back(kActionSetVariable);
    PushStrings(body, {url, counter});
    body.push_back(kActionGetVariable);
    body.push_back(kActionStringAdd);
    PushStrings(body, {"_level0"});
    body.push_back(kActionGetURL2);
    Put16(body, 1);
    body.push_back(kGetURL2LoadVariables);
    body.push_back(0x00);
    return Tag(kTagDoAction, body);
}

// gotoAndPlay of a frame (numbered from 0): ActionGotoFrame, ActionPlay.
inline TBytes DoActionGotoAndPlay(uint16_t frame) {
    TBytes body{kActionGotoFrame};
    Put16(body, 2);
    Put16(body, frame);
    body.push_back(kActionPlay);
    body.push_back(0x00);
    return Tag(kTagDoAction, body);
}

// A plain movie of the given stage size (pixels) and tags.
inline TBytes Movie(uint8_t version, int width, int height, const std::vector<TBytes>& tags,
                    uint16_t frames = 1, uint8_t fps = 12) {
    TBytes out{'F', 'W', 'S', version, 0, 0, 0, 0};
    Append(out, Rect(0, width * kTwipsPerPixel, 0, height * kTwipsPerPixel));
    out.push_back(0); // frame rate: fraction, then integer
    out.push_back(fps);
    Put16(out, frames);
    for (const TBytes& t : tags)
        Append(out, t);
    const uint32_t length = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i)
        out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    return out;
}

// A movie that fills its stage with colour A and colour B (RGB) in turn, one
// frame each, and on each turn (each frame of A) counts in the variable
// "turn" and asks for Url + the count (loadVariablesNum). Frame 0 sets the
// count to 0 and shows the background; frame 1 shows A and counts; frame 2
// shows B; frame 3 goes back to frame 1 at once, so that it shows A and
// counts again.
inline TBytes CountingMovie(int width, int height, uint32_t background, uint32_t a, uint32_t b,
                            const std::string& url, uint8_t fps) {
    auto red = [](uint32_t c) { return static_cast<uint8_t>(c >> 16); };
    auto green = [](uint32_t c) { return static_cast<uint8_t>(c >> 8); };
    auto blue = [](uint32_t c) { return static_cast<uint8_t>(c); };
    constexpr const char* counter = "turn";
    return Movie(8, width, height,
                 {SetBackgroundColor(red(background), green(background), blue(background)),
                  DefineRectangleShape(0, 0, width, height, red(a), green(a), blue(a), 1),
                  DefineRectangleShape(0, 0, width, height, red(b), green(b), blue(b), 2),
                  DoActionSetZero(counter), ShowFrame(), PlaceCharacter(1, 1),
                  DoActionCountAndLoadVariables(counter, url), ShowFrame(), PlaceCharacter(2, 1, true),
                  ShowFrame(), DoActionGotoAndPlay(1), ShowFrame(), End()},
                 4, fps);
}

// The same movie as "CWS": everything after byte 8 deflated.
inline TBytes Compress(const TBytes& plain) {
    uLongf size = compressBound(static_cast<uLong>(plain.size() - 8));
    TBytes packed(size);
    if (compress(packed.data(), &size, plain.data() + 8, static_cast<uLong>(plain.size() - 8)) != Z_OK)
        throw std::runtime_error("compress failed");
    packed.resize(size);
    TBytes out(plain.begin(), plain.begin() + 8);
    out[0] = 'C';
    Append(out, packed);
    return out;
}

// A "CWS" movie of the version that declares Declared bytes and whose body
// inflates to Zeros zero bytes: deflated a chunk at a time, so that neither
// side of it is ever held whole (some tens of MiB of zeros take some tens of KB).
inline TBytes ZlibBomb(uint8_t version, uint32_t declared, size_t zeros) {
    TBytes out{'C', 'W', 'S', version};
    Put32(out, declared);
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
    const TBytes chunk(1 << 16, 0);
    uint8_t buffer[1 << 14];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const size_t take = std::min(zeros, chunk.size());
        zeros -= take;
        z.next_in = const_cast<uint8_t*>(chunk.data());
        z.avail_in = static_cast<uInt>(take);
        const int flush = zeros == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0 && rc != Z_STREAM_END);
    }
    deflateEnd(&z);
    return out;
}

} // namespace testswf
