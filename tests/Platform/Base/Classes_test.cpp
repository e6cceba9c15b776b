#include "Platform/Base/Classes.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "Platform/Base/Exceptions.h"

using namespace Platform;

namespace {

class TTempFile : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/lodra-stream-XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        path_ = name;
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    int fd_ = -1;
    std::string path_;
};

TEST_F(TTempFile, HandleStreamReadsWritesSeeksAndResizes) {
    THandleStream s(fd_);
    s.WriteBuffer("hello world", 11);
    EXPECT_EQ(s.Size(), 11);
    EXPECT_EQ(s.Position(), 11);
    EXPECT_EQ(s.Seek(-5, soEnd), 6);
    char buf[5];
    s.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(s.Read(buf, 5), 0) << "at the end";

    s.SetSize(5);
    EXPECT_EQ(s.Size(), 5);
    EXPECT_EQ(s.Position(), 5);

    // Offsets beyond 32 bits (a sparse file).
    const int64_t far = (int64_t{1} << 33) + 3;
    ASSERT_EQ(s.Seek(far, soBeginning), far);
    s.WriteBuffer("!", 1);
    EXPECT_EQ(s.Size(), far + 1);
    s.SetSize(0);

    s.SetPosition(0);
    try {
        s.ReadBuffer(buf, 1);
        FAIL();
    } catch (const EReadError& e) {
        EXPECT_EQ(e.Message, "Stream read error");
    }
}

TEST_F(TTempFile, WriteErrorsAndBadHandles) {
    int ro = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(ro, 0);
    THandleStream readOnly(ro);
    try {
        readOnly.WriteBuffer("x", 1);
        FAIL();
    } catch (const EWriteError& e) {
        EXPECT_EQ(e.Message, "Stream write error");
    }
    EXPECT_THROW(readOnly.SetSize(10), EStreamError);
    close(ro);

    THandleStream closed(-1);
    char c;
    EXPECT_EQ(closed.Read(&c, 1), 0);
    EXPECT_EQ(closed.Write(&c, 1), 0);
    EXPECT_EQ(closed.Seek(0, soCurrent), -1);
}

TEST(MemoryStream, GrowsZeroFillsAndShrinks) {
    TMemoryStream m;
    m.WriteBuffer("abc", 3);
    EXPECT_EQ(m.Seek(2, soCurrent), 5);
    m.WriteBuffer("z", 1);
    ASSERT_EQ(m.Size(), 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 6), std::string("abc\0\0z", 6));
    EXPECT_EQ(m.Seek(-1, soBeginning), -1);
    m.SetSize(2);
    EXPECT_EQ(m.Position(), 2);
    EXPECT_EQ(m.Size(), 2);
    m.Clear();
    EXPECT_EQ(m.Size(), 0);
    EXPECT_EQ(m.Position(), 0);
}

TEST_F(TTempFile, CopyFromInChunksAndLoadFromStream) {
    // More than one 64 KiB chunk, not a multiple of it.
    TMemoryStream source;
    std::string data(200001, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    source.WriteBuffer(data.data(), static_cast<int64_t>(data.size()));

    THandleStream file(fd_);
    EXPECT_EQ(file.CopyFrom(source, 0), static_cast<int64_t>(data.size())) << "0 copies the whole source";
    EXPECT_EQ(file.Size(), static_cast<int64_t>(data.size()));

    TMemoryStream back;
    back.LoadFromStream(file);
    EXPECT_EQ(back.Position(), 0);
    ASSERT_EQ(back.Size(), static_cast<int64_t>(data.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.Memory()), data.size()), data);

    // A counted copy starts at the source's position and fails past its end.
    source.SetPosition(10);
    TMemoryStream part;
    EXPECT_EQ(part.CopyFrom(source, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(part.Memory()), 5), data.substr(10, 5));
    source.SetPosition(static_cast<int64_t>(data.size()) - 2);
    EXPECT_THROW(part.CopyFrom(source, 5), EReadError);

    TMemoryStream saved;
    back.SaveToStream(saved);
    EXPECT_EQ(saved.Size(), back.Size());
}

} // namespace
