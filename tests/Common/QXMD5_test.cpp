#include "QXMD5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "Platform/Base/Thread.h"

namespace {

std::string Hex(const TMD5Digest& d) {
    return MD5DigestToStr(d);
}

std::vector<uint8_t> PatternBytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}
constexpr char Pattern10000MD5[] = "941546d1c333e2f0d9efd902e5cb94b7";
constexpr char EmptyMD5[] = "d41d8cd98f00b204e9800998ecf8427e";

// A memory stream that counts its reads, and can claim a larger size than it holds.
class TTestStream : public Platform::TMemoryStream {
public:
    explicit TTestStream(const std::vector<uint8_t>& bytes) {
        if (!bytes.empty()) Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        Seek(0, Platform::soBeginning);
    }
    int64_t Read(void* buffer, int64_t count) override {
        ++Reads;
        return TMemoryStream::Read(buffer, count);
    }
    int64_t Size() override { return ClaimedSize >= 0 ? ClaimedSize : TMemoryStream::Size(); }

    int Reads = 0;
    int64_t ClaimedSize = -1;
};

TEST(QXMD5, Rfc1321SuiteInLowerCase) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        TMD5Digest d;
        MD5String(c.text, d);
        EXPECT_EQ(Hex(d), c.digest) << '"' << c.text << '"';
    }
}

// Lengths around the padding boundary (55 still fits the length field in the
// block, 56 needs another) and a long multi-block input.
TEST(QXMD5, LengthsAroundBlockAndPaddingBoundaries) {
    const struct {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},      {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},      {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},      {128, "e510683b3f5ffe4093d021808bc6ff70"},
        {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        const std::string text(c.length, 'a');
        TMD5Digest d;
        MD5Buffer(text.data(), static_cast<int64_t>(text.size()), d);
        EXPECT_EQ(Hex(d), c.digest) << c.length << " x 'a'";
    }
}

// Feeding the same bytes in pieces of any size, from any alignment, must not
// change the digest: this is where the partial-block buffering can go wrong.
TEST(QXMD5, PiecewiseAndUnalignedInputGiveTheSameDigest) {
    const std::vector<uint8_t> data = PatternBytes(10000);
    for (int64_t piece : {1, 3, 55, 63, 64, 65, 127, 4096, 9999}) {
        TMD5Context ctx;
        MD5Init(ctx);
        for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += piece)
            MD5Update(ctx, data.data() + at, std::min<int64_t>(piece, data.size() - at));
        MD5Update(ctx, data.data(), 0);
        MD5Update(ctx, data.data(), -5);
        TMD5Digest d;
        MD5Final(ctx, d);
        EXPECT_EQ(Hex(d), Pattern10000MD5) << "pieces of " << piece;
    }
    // The same bytes copied to each offset inside a larger buffer.
    std::vector<uint8_t> shifted(data.size() + 8);
    for (size_t offset = 1; offset < 8; ++offset) {
        std::copy(data.begin(), data.end(), shifted.begin() + offset);
        TMD5Digest d;
        MD5Buffer(shifted.data() + offset, static_cast<int64_t>(data.size()), d);
        EXPECT_EQ(Hex(d), Pattern10000MD5) << "offset " << offset;
    }
}

TEST(QXMD5, FinalWipesTheContext) {
    TMD5Context ctx;
    MD5Init(ctx);
    MD5Update(ctx, "secret", 6);
    TMD5Digest d;
    MD5Final(ctx, d);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&ctx);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof ctx, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(Hex(d), "5ebe2294ecd0e0f08eab7690d2a6ee69");
}

TEST(QXMD5, DigestTextConversions) {
    const TMD5Digest lower = MD5StrToDigest("900150983cd24fb0d6963f7d28e17f72");
    const TMD5Digest upper = MD5StrToDigest("900150983CD24FB0D6963F7D28E17F72");
    TMD5Digest abc;
    MD5String("abc", abc);
    EXPECT_EQ(lower, abc);
    EXPECT_EQ(upper, abc);
    EXPECT_EQ(MD5DigestToStr(upper), "900150983cd24fb0d6963f7d28e17f72");

    for (const char* bad : {"900150983cd24fb0d6963f7d28e17f7", "900150983cd24fb0d6963f7d28e17f722", "",
                            "900150983cd24fb0d6963f7d28e17f7g", "g00150983cd24fb0d6963f7d28e17f72",
                            " 00150983cd24fb0d6963f7d28e17f72", "900150983cd24fb0d6963f7d28e17f7\n"}) {
        const TMD5Digest d = MD5StrToDigest(bad);
        EXPECT_TRUE(MD5DigestIsEmpty(d)) << '"' << bad << '"';
    }
}

TEST(QXMD5, DigestIsEmptyOnlyWhenEveryByteIsZero) {
    TMD5Digest d{};
    EXPECT_TRUE(MD5DigestIsEmpty(d));
    EXPECT_EQ(MD5DigestToStr(d), std::string(32, '0'));
    for (size_t i : {size_t{0}, size_t{15}}) {
        d = {};
        d[i] = 1;
        EXPECT_FALSE(MD5DigestIsEmpty(d)) << "byte " << i;
    }
}

TEST(QXMD5, StreamHashesFromTheStartAndRestoresThePosition) {
    const std::vector<uint8_t> data = PatternBytes(10000); // two full read blocks and a partial one
    TTestStream stream(data);
    stream.Seek(1234, Platform::soBeginning);
    TMD5Digest d;
    MD5Stream(stream, nullptr, false, nullptr, d);
    EXPECT_EQ(Hex(d), Pattern10000MD5);
    EXPECT_EQ(stream.Position(), 1234);
    EXPECT_EQ(stream.Reads, 3);
}

TEST(QXMD5, StreamReportsProgressEveryFifthBlock) {
    const struct {
        int64_t size;
        std::vector<int> percents;
    } cases[] = {
        {0, {}},
        {4 * 4096, {}},
        {5 * 4096 - 1, {100}}, // the fifth block is a short one
        {10 * 4096, {50, 100}},
        {12 * 4096, {41, 83}}, // truncated, and nothing after the last full group
    };
    for (const auto& c : cases) {
        TTestStream stream(PatternBytes(static_cast<size_t>(c.size)));
        std::vector<int> seen;
        TMD5Digest d;
        MD5Stream(
            stream, nullptr, false, [&](int p) { seen.push_back(p); }, d);
        EXPECT_EQ(seen, c.percents) << c.size << " bytes";
        TMD5Digest expected;
        MD5Buffer(PatternBytes(static_cast<size_t>(c.size)).data(), c.size, expected);
        EXPECT_EQ(d, expected) << c.size << " bytes";
    }
}

TEST(QXMD5, CancelStopsAtTheNextReportAndGivesZeros) {
    const std::vector<uint8_t> data = PatternBytes(50 * 4096);
    {
        // Set before the start: the check after the fifth block ends it.
        TTestStream stream(data);
        stream.Seek(77, Platform::soBeginning);
        std::atomic<bool> cancel{true};
        TMD5Digest d;
        d.fill(0xAA);
        MD5Stream(stream, &cancel, false, nullptr, d);
        EXPECT_TRUE(MD5DigestIsEmpty(d));
        EXPECT_EQ(stream.Reads, 5);
        EXPECT_EQ(stream.Position(), 77);
    }
    {
        // Set by the second report: the check right after it ends the run.
        TTestStream stream(data);
        std::atomic<bool> cancel{false};
        int reports = 0;
        TMD5Digest d;
        MD5Stream(
            stream, &cancel, false,
            [&](int) {
                if (++reports == 2) cancel = true;
            },
            d);
        EXPECT_TRUE(MD5DigestIsEmpty(d));
        EXPECT_EQ(reports, 2);
        EXPECT_EQ(stream.Reads, 10);
    }
}

TEST(QXMD5, StreamShorterThanItsSizeGivesZeros) {
    TTestStream stream(PatternBytes(3 * 4096));
    stream.ClaimedSize = 4 * 4096;
    TMD5Digest d;
    MD5Stream(stream, nullptr, false, nullptr, d);
    EXPECT_TRUE(MD5DigestIsEmpty(d));
    EXPECT_EQ(stream.Position(), 0);
}

std::atomic<int> PumpCalls{0};
void CountingPump() {
    ++PumpCalls;
}

// Yielding runs the message loop on the main thread only; other threads sleep instead.
TEST(QXMD5, YieldPumpsTheMessageLoopOnlyOnTheMainThread) {
    ASSERT_TRUE(Platform::IsMainThread());
    Platform::SetMessageLoopYield(&CountingPump);
    const std::vector<uint8_t> data = PatternBytes(10 * 4096);

    PumpCalls = 0;
    TTestStream mainStream(data);
    TMD5Digest d;
    MD5Stream(mainStream, nullptr, true, nullptr, d);
    EXPECT_EQ(PumpCalls.load(), 2);

    PumpCalls = 0;
    TMD5Digest workerDigest;
    Platform::TAnonymousThread worker([&](Platform::TThread&) {
        TTestStream stream(data);
        MD5Stream(stream, nullptr, true, nullptr, workerDigest);
    });
    worker.Start();
    const bool finished = worker.WaitFor(10000);
    Platform::SetMessageLoopYield(nullptr);
    ASSERT_TRUE(finished);
    EXPECT_EQ(PumpCalls.load(), 0);
    EXPECT_EQ(workerDigest, d);
}

class QXMD5File : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qxmd5-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(QXMD5File, HashesTheFile) {
    const std::string path = Write("data.bin", PatternBytes(10000));
    std::vector<int> seen;
    TMD5Digest d;
    MD5File(
        path, nullptr, false, [&](int p) { seen.push_back(p); }, d);
    EXPECT_EQ(Hex(d), Pattern10000MD5);
    EXPECT_TRUE(seen.empty());
}

TEST_F(QXMD5File, EmptyFileGivesTheEmptyDigestAndNoProgress) {
    const std::string path = Write("empty.bin", {});
    int reports = 0;
    TMD5Digest d;
    MD5File(
        path, nullptr, false, [&](int) { ++reports; }, d);
    EXPECT_EQ(Hex(d), EmptyMD5);
    EXPECT_EQ(reports, 0);
}

TEST_F(QXMD5File, FailuresGiveZerosWithoutRaising) {
    const std::string locked = Write("locked.bin", PatternBytes(100));
    // A writer holding the file with writing denied to others.
    const int writer = ::open(locked.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);

    for (const std::string& path : {(dir_ / "missing.bin").string(), dir_.string(), locked}) {
        TMD5Digest d;
        d.fill(0xAA);
        EXPECT_NO_THROW(MD5File(path, nullptr, false, nullptr, d));
        EXPECT_TRUE(MD5DigestIsEmpty(d)) << path;
    }
    ::close(writer);

    // A failing progress handler counts as a failure too.
    TMD5Digest d;
    const std::string big = Write("big.bin", PatternBytes(5 * 4096));
    EXPECT_NO_THROW(MD5File(
        big, nullptr, false, [](int) { throw std::runtime_error("handler"); }, d));
    EXPECT_TRUE(MD5DigestIsEmpty(d));
}

TEST_F(QXMD5File, OtherReadersDoNotBlockHashing) {
    const std::string path = Write("shared.bin", PatternBytes(10000));
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);
    TMD5Digest d;
    MD5File(path, nullptr, false, nullptr, d);
    ::close(reader);
    EXPECT_EQ(Hex(d), Pattern10000MD5);
}

TEST_F(QXMD5File, CancelDuringTheFileStopsWithinFiveBlocks) {
    const std::string path = Write("game.bin", PatternBytes(40 * 4096));
    std::atomic<bool> cancel{false};
    std::vector<int> seen;
    TMD5Digest d;
    MD5File(
        path, &cancel, false,
        [&](int p) {
            seen.push_back(p);
            cancel = true;
        },
        d);
    EXPECT_TRUE(MD5DigestIsEmpty(d));
    EXPECT_EQ(seen, std::vector<int>{12}); // 5 of 40 blocks
}

} // namespace
