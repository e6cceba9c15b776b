// The frames that carry messages between processes, against bytes written from their layout.
#include "Platform/Win/MessageWire.h"

#include <gtest/gtest.h>

using namespace Platform;

namespace {

// A send of WM_COPYDATA to window 0x00010203 with wParam 0x10001 (the sender's
// window), time 0x11223344, code 10 and the three bytes "abc".
const std::string kCopyDataSend("LDRM"                             // magic
                                "\x01\x00"                         // version 1
                                "\x02\x00"                         // kind: send
                                "\x03\x02\x01\x00"                 // window
                                "\x4A\x00\x00\x00"                 // WM_COPYDATA
                                "\x01\x00\x01\x00\x00\x00\x00\x00" // wParam
                                "\x00\x00\x00\x00\x00\x00\x00\x00" // lParam: carried as the block
                                "\x44\x33\x22\x11"                 // time
                                "\x01\x00\x00\x00"                 // flags: copied data
                                "\x0A\x00\x00\x00\x00\x00\x00\x00" // dwData
                                "\x03\x00\x00\x00"                 // cbData
                                "\x00\x00\x00\x00"                 // reserved
                                "abc",
                                59);

// A post of WM_USER + 1 with wParam 0xFFFFFFFFFFFFFFFF and lParam -2.
const std::string kPost("LDRM\x01\x00\x01\x00"
                        "\x05\x00\x01\x00"
                        "\x01\x04\x00\x00"
                        "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                        "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
                        "\x00\x00\x00\x00"
                        "\x00\x00\x00\x00"
                        "\x00\x00\x00\x00\x00\x00\x00\x00"
                        "\x00\x00\x00\x00"
                        "\x00\x00\x00\x00",
                        56);

} // namespace

TEST(MessageWire, RequestsMatchTheirLayout) {
    TWireRequest send;
    send.kind = TWireKind::Send;
    send.hwnd = 0x00010203;
    send.message = WM_COPYDATA;
    send.wParam = 0x10001;
    send.time = 0x11223344;
    send.hasCopyData = true;
    send.dwData = 10;
    send.data = "abc";
    EXPECT_EQ(EncodeRequest(send), kCopyDataSend);

    TWireRequest post;
    post.hwnd = 0x00010005;
    post.message = WM_USER + 1;
    post.wParam = ~WPARAM(0);
    post.lParam = -2;
    EXPECT_EQ(EncodeRequest(post), kPost);

    TWireRequest out;
    size_t used = 0;
    ASSERT_EQ(DecodeRequest(kCopyDataSend.data(), kCopyDataSend.size(), out, used), TDecodeResult::Complete);
    EXPECT_EQ(used, kCopyDataSend.size());
    EXPECT_EQ(out.kind, TWireKind::Send);
    EXPECT_EQ(out.hwnd, 0x00010203u);
    EXPECT_EQ(out.message, WM_COPYDATA);
    EXPECT_EQ(out.wParam, 0x10001u);
    EXPECT_EQ(out.time, 0x11223344u);
    EXPECT_TRUE(out.hasCopyData);
    EXPECT_EQ(out.dwData, 10u);
    EXPECT_EQ(out.data, "abc");
    ASSERT_EQ(DecodeRequest(kPost.data(), kPost.size(), out, used), TDecodeResult::Complete);
    EXPECT_EQ(out.kind, TWireKind::Post);
    EXPECT_EQ(out.wParam, ~WPARAM(0));
    EXPECT_EQ(out.lParam, -2);
    EXPECT_FALSE(out.hasCopyData);
    EXPECT_TRUE(out.data.empty());
}

TEST(MessageWire, PartialRequestsWaitAndBrokenOnesAreRefused) {
    TWireRequest out;
    size_t used = 0;
    for (size_t n : {size_t(0), size_t(3), size_t(4), kRequestHeaderSize - 1, kRequestHeaderSize,
                     kCopyDataSend.size() - 1})
        EXPECT_EQ(DecodeRequest(kCopyDataSend.data(), n, out, used), TDecodeResult::Incomplete) << n;

    auto patched = [](std::string s, size_t at, std::string bytes) {
        return s.replace(at, bytes.size(), bytes);
    };
    const std::pair<const char*, std::string> broken[] = {
        {"magic", patched(kPost, 0, "XDRM")},
        {"version", patched(kPost, 4, std::string("\x02\x00", 2))},
        {"kind", patched(kPost, 6, std::string("\x03\x00", 2))},
        {"unknown flag", patched(kPost, 36, std::string("\x02\x00\x00\x00", 4))},
        {"reserved", patched(kPost, 52, std::string("\x01\x00\x00\x00", 4))},
        {"data without the flag", patched(kPost, 48, std::string("\x01\x00\x00\x00", 4)) + "x"},
        {"code without the flag", patched(kPost, 40, std::string("\x01", 1))},
        {"block too large", patched(kCopyDataSend, 48, std::string("\x01\x00\x00\x01", 4))},
    };
    for (const auto& [what, bytes] : broken)
        EXPECT_EQ(DecodeRequest(bytes.data(), bytes.size(), out, used), TDecodeResult::Invalid) << what;
}

TEST(MessageWire, Replies) {
    const std::string refused("LDRA\x02\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16);
    EXPECT_EQ(EncodeReply(TWireStatus::Refused, -1), refused);
    TWireStatus status;
    LRESULT result;
    ASSERT_TRUE(DecodeReply(refused.data(), refused.size(), status, result));
    EXPECT_EQ(status, TWireStatus::Refused);
    EXPECT_EQ(result, -1);
    const std::string handled("LDRA\x00\x00\x00\x00\x2A\x00\x00\x00\x00\x00\x00\x00", 16);
    ASSERT_TRUE(DecodeReply(handled.data(), handled.size(), status, result));
    EXPECT_EQ(status, TWireStatus::Handled);
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(DecodeReply(handled.data(), 15, status, result));
    const std::string unknown("LDRA\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
    EXPECT_FALSE(DecodeReply(unknown.data(), unknown.size(), status, result));
}
