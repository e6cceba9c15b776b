// The running digest of a data file behind its writes: ranges written in and
// out of order, a block map of a newer generation, a data file opened again,
// writes to another file or over hashed bytes, a file that goes with work
// waiting, and the check at the end, whose digest must be the file's real MD5
// in every case. Most cases drive the digest's steps themselves; the last
// ones run the engine's digest thread beside a writing thread.
#include "uDownDigest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DOWNObject.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/Waiting.h"

namespace {

using testsupport::ReadAll;

// Five pieces and a short tail, so that a range spans several pieces.
constexpr int64_t FileSize = 5 * DownDigestPiece + 777;
constexpr int64_t RunSize = int64_t(DownStageBlocks) * DownBlockSize;
constexpr int64_t Runs = (FileSize + RunSize - 1) / RunSize;

std::shared_ptr<TDownFd> OpenFd(const std::string& Path, int Flags = O_RDWR) {
    const int fd = ::open(Path.c_str(), Flags | O_CLOEXEC, 0600);
    return fd >= 0 ? std::make_shared<TDownFd>(fd) : nullptr;
}

TMD5Digest DigestOf(const std::string& Bytes) {
    TMD5Digest d{};
    MD5Buffer(Bytes.data(), int64_t(Bytes.size()), d);
    return d;
}

// One data file, its disk and the engine's digests (no thread: the steps
// run when a case says so, as the digest thread would run them).
struct TDataFile {
    testsupport::TempDir Dir;
    const std::string Path = Dir / "gameH.qx!";
    std::string Content = testsupport::PatternedContent(size_t(FileSize), 7);
    TDownDigests Digests;
    std::shared_ptr<TDownDisk> Disk = std::make_shared<TDownDisk>(Digests);
    std::shared_ptr<TDownFd> Fd;
    uint64_t Generation = 1;

    TDataFile() {
        testsupport::WriteAll(Path, std::string(size_t(FileSize), '\0'));
        Fd = OpenFd(Path);
        Disk->Restart(Generation, Fd, {});
    }
    // Run I of the file (the last one is shorter).
    TDownRange Run(int64_t I) const {
        const int64_t from = I * RunSize;
        return {from, std::min(RunSize, FileSize - from)};
    }
    // Writes the content's bytes of R through Through and tells the disk, as a batch's write does.
    void Write(TDownRange R, const std::shared_ptr<TDownFd>& Through = nullptr, bool Note = true) {
        const auto& fd = Through ? Through : Fd;
        ASSERT_EQ(::pwrite(fd->Fd, Content.data() + R.Offset, size_t(R.Length), R.Offset), R.Length);
        if (Note) Disk->NoteWritten(Generation, fd, {R});
    }
    void WriteRuns(const std::vector<int64_t>& Order) {
        for (int64_t i : Order)
            Write(Run(i));
    }
    // The digest's steps until it has nothing left (bounded).
    int Drain() {
        int steps = 0;
        while (steps < 10000 && Digests.HashStep())
            ++steps;
        return steps;
    }
    // The check at the end: what it takes over of the digest, and the digest
    // it makes of the file by reading only the rest.
    struct TCheck {
        bool Claimed = false;
        int64_t From = 0;
        TMD5Digest Digest{};
    };
    TCheck Check(const std::shared_ptr<TDownFd>& Through = nullptr) {
        TCheck c;
        TMD5Context context{};
        c.Claimed = Disk->Claim(Generation, (Through ? Through : Fd)->Fd, context, c.From);
        if (!c.Claimed) {
            MD5Init(context);
            c.From = 0;
        }
        const std::string bytes = ReadAll(Path);
        MD5Update(context, bytes.data() + c.From, int64_t(bytes.size()) - c.From);
        MD5Final(context, c.Digest);
        return c;
    }
    std::vector<int64_t> InOrder() const {
        std::vector<int64_t> order;
        for (int64_t i = 0; i < Runs; ++i)
            order.push_back(i);
        return order;
    }
};

struct TCase {
    const char* Name;
    std::function<void(TDataFile&)> Script;
    bool Claimed; // the check takes a digest over
    int64_t From; // where the check starts reading
};

TEST(DownDigest, TheCheckAtTheEndAlwaysGivesTheFilesRealDigest) {
    const std::vector<TCase> cases = {
        {"in order, a step after each write: the check reads nothing",
         [](TDataFile& F) {
             for (int64_t i = 0; i < Runs; ++i) {
                 F.Write(F.Run(i));
                 F.Drain();
             }
         },
         true, FileSize},
        {"out of order: what waits ahead is read back once the gap is written",
         [](TDataFile& F) {
             std::vector<int64_t> order = F.InOrder();
             std::reverse(order.begin(), order.end());
             for (int64_t i : order) {
                 F.Write(F.Run(i));
                 F.Drain();
             }
             EXPECT_EQ(F.Disk->WaitingRanges(), 0u);
         },
         true, FileSize},
        {"a gap written last, after the last step: the check reads from the gap on",
         [](TDataFile& F) {
             for (int64_t i = 0; i < Runs; ++i)
                 if (i != 2) F.Write(F.Run(i));
             F.Drain();
             EXPECT_EQ(F.Disk->Hashed(), 2 * RunSize);
             F.Write(F.Run(2));
         },
         true, 2 * RunSize},
        {"a newer block map mid-file: the old digest and the old map's late writes count for nothing",
         [](TDataFile& F) {
             F.WriteRuns({0, 1, 2});
             F.Drain();
             ASSERT_EQ(F.Disk->Hashed(), 3 * RunSize);
             // The file starts again from a resume map that names run 0; the
             // rest of the data file takes other bytes.
             const std::string old = F.Content;
             F.Content = old.substr(0, size_t(RunSize)) +
                         testsupport::PatternedContent(size_t(FileSize - RunSize), 8);
             ++F.Generation;
             F.Disk->Restart(F.Generation, F.Fd, {F.Run(0)});
             EXPECT_EQ(F.Disk->Hashed(), 0);
             // A write of the old map that was in flight comes back.
             F.Disk->NoteWritten(F.Generation - 1, F.Fd, {F.Run(3)});
             F.Drain();
             EXPECT_EQ(F.Disk->Hashed(), RunSize) << "the resumed run is read back";
             for (int64_t i = 1; i < Runs; ++i)
                 F.Write(F.Run(i));
             F.Drain();
             EXPECT_FALSE(F.Disk->GivenUp());
         },
         true, FileSize},
        {"a failed write, the data file opened again: the rewritten range is hashed from the new descriptor",
         [](TDataFile& F) {
             F.WriteRuns({0, 1});
             // Run 2's write failed half-way: its bytes are not told.
             const TDownRange r = F.Run(2);
             ASSERT_EQ(::pwrite(F.Fd->Fd, F.Content.data() + r.Offset, size_t(r.Length / 2), r.Offset),
                       r.Length / 2);
             F.Drain();
             const std::weak_ptr<TDownFd> first = F.Fd;
             F.Fd = OpenFd(F.Path);
             F.Drain();
             for (int64_t i = 2; i < Runs; ++i)
                 F.Write(F.Run(i));
             F.Drain();
             EXPECT_TRUE(first.expired()) << "the disk keeps the latest descriptor only";
         },
         true, FileSize},
        {"writes through a descriptor of another file: the digest is given up",
         [](TDataFile& F) {
             F.WriteRuns({0, 1});
             F.Drain();
             testsupport::WriteAll(F.Dir / "backup.qx!", F.Content);
             F.Write(F.Run(2), OpenFd(F.Dir / "backup.qx!"));
             EXPECT_TRUE(F.Disk->GivenUp());
             for (int64_t i = 2; i < Runs; ++i)
                 F.Write(F.Run(i), nullptr, false);
         },
         false, 0},
        {"bytes written again where the digest has read: the digest is given up",
         [](TDataFile& F) {
             F.WriteRuns(F.InOrder());
             F.Drain();
             F.Content[10] = char(F.Content[10] ^ 0x5A);
             F.Write({0, 64});
             EXPECT_TRUE(F.Disk->GivenUp());
         },
         false, 0},
        {"the check reads a file other than the one written: nothing is taken over",
         [](TDataFile& F) {
             F.WriteRuns(F.InOrder());
             F.Drain();
             testsupport::WriteAll(F.Dir / "other.qx!", F.Content);
             F.Fd = OpenFd(F.Dir / "other.qx!", O_RDONLY);
         },
         false, 0},
        {"the check comes while work waits: it takes what is hashed, and the digest stops",
         [](TDataFile& F) {
             F.WriteRuns(F.InOrder());
             ASSERT_TRUE(F.Digests.HashStep());
             ASSERT_EQ(F.Disk->Hashed(), DownDigestPiece);
             ASSERT_EQ(F.Digests.QueuedDisks(), 1u);
         },
         true, DownDigestPiece},
        {"the file's data dropped with work waiting: nothing more is hashed, the descriptor is let go",
         [](TDataFile& F) {
             F.WriteRuns(F.InOrder());
             ASSERT_EQ(F.Digests.QueuedDisks(), 1u);
             const std::weak_ptr<TDownFd> fd = F.Fd;
             F.Disk->Drop();
             F.Fd = OpenFd(F.Path, O_RDONLY); // the check's own
             EXPECT_TRUE(fd.expired());
             EXPECT_EQ(F.Drain(), 1) << "the entry is taken out and nothing hashed";
             EXPECT_EQ(F.Disk->Hashed(), 0);
             EXPECT_EQ(F.Digests.QueuedDisks(), 0u);
         },
         false, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TDataFile f;
        c.Script(f);
        if (::testing::Test::HasFatalFailure()) return;
        const TDataFile::TCheck check = f.Check();
        EXPECT_EQ(check.Claimed, c.Claimed);
        EXPECT_EQ(check.From, c.From);
        EXPECT_EQ(check.Digest, DigestOf(ReadAll(f.Path)));
        EXPECT_EQ(ReadAll(f.Path), f.Content);
        // Once taken over (or given up) the digest changes no more.
        f.Drain();
        EXPECT_EQ(f.Digests.QueuedDisks(), 0u);
    }
}

TEST(DownDigest, TheQueueHoldsADiskOnceAndEveryDiskTakesItsTurn) {
    TDataFile a, b;
    // b's disk is queued on a's digests, so that both share one queue.
    b.Disk = std::make_shared<TDownDisk>(a.Digests);
    b.Disk->Restart(b.Generation, b.Fd, {});
    for (int64_t i = 0; i < Runs; ++i) {
        a.Write(a.Run(i));
        b.Write(b.Run(i));
    }
    EXPECT_EQ(a.Digests.QueuedDisks(), 2u) << "one entry per disk, however many writes";
    ASSERT_TRUE(a.Digests.HashStep());
    ASSERT_TRUE(a.Digests.HashStep());
    EXPECT_EQ(a.Disk->Hashed(), DownDigestPiece);
    EXPECT_EQ(b.Disk->Hashed(), DownDigestPiece) << "the second disk's turn came after one piece";
    a.Drain();
    EXPECT_EQ(a.Disk->Hashed(), FileSize);
    EXPECT_EQ(b.Disk->Hashed(), FileSize);
    EXPECT_EQ(a.Digests.QueuedDisks(), 0u);
}

TEST(DownDigest, TheThreadFollowsAWriterAndEndsWithTheEngine) {
    TDataFile f;
    f.Digests.Start();
    ASSERT_TRUE(f.Digests.Running());
    // Runs in a shuffled order from another thread, as the receiving thread writes them.
    std::vector<int64_t> order = f.InOrder();
    std::shuffle(order.begin(), order.end(), std::mt19937(40));
    std::thread writer([&] { f.WriteRuns(order); });
    writer.join();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return f.Disk->Hashed() == FileSize; }))
        << "hashed " << f.Disk->Hashed();
    const TDataFile::TCheck check = f.Check();
    EXPECT_TRUE(check.Claimed);
    EXPECT_EQ(check.From, FileSize);
    EXPECT_EQ(check.Digest, DigestOf(f.Content));

    // Work that waits while the engine is inactive loses its entry when the
    // engine stops; the next write queues the disk again.
    f.Digests.Stop();
    EXPECT_FALSE(f.Digests.Running());
    TDataFile g;
    g.Disk = std::make_shared<TDownDisk>(f.Digests);
    g.Disk->Restart(g.Generation, g.Fd, {});
    g.Write(g.Run(0));
    EXPECT_EQ(f.Digests.QueuedDisks(), 1u);
    f.Digests.Stop();
    EXPECT_EQ(f.Digests.QueuedDisks(), 0u);
    EXPECT_EQ(g.Disk->Hashed(), 0);
    g.Write(g.Run(1));
    f.Digests.Start();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return g.Disk->Hashed() == 2 * RunSize; }));
    f.Digests.Stop();
}

// Bytes rewritten (other bytes each time) while the thread reads them: the
// digest either keeps only pieces no write touched or is given up, and the
// check's digest is the file's in every round.
TEST(DownDigest, RewritesWhileTheThreadReadsNeverMakeTheCheckWrong) {
    for (uint32_t round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TDataFile f;
        f.Digests.Start();
        // Everything waits for run 0; once the writer has written it the
        // thread reads from the start while the writer rewrites from the end.
        std::vector<int64_t> order = f.InOrder();
        std::reverse(order.begin(), order.end());
        order.pop_back();
        f.WriteRuns(order);
        std::string next = testsupport::PatternedContent(size_t(FileSize), 100 + round);
        std::thread writer([&] {
            f.Write(f.Run(0));
            f.Content.swap(next);
            for (int64_t i = Runs - 1; i >= 0; --i)
                f.Write(f.Run(i));
        });
        writer.join();
        testsupport::WaitUntil([&] { return f.Disk->GivenUp() || f.Disk->Hashed() == FileSize; });
        const TDataFile::TCheck check = f.Check();
        EXPECT_EQ(check.Digest, DigestOf(f.Content));
        f.Digests.Stop();
    }
}

} // namespace
