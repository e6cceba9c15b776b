#include "uPexZip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "Platform/Base/Classes.h"
#include "Platform/Base/Exceptions.h"
#include "support/ZipWriter.h"
#include "support/PeakMemory.h"

namespace {

namespace fs = std::filesystem;

using namespace testsupport;

const std::string SkinXml = "<Skin><Button Name=\"Close\" SeperateX=\"3\"/></Skin>\n";
const std::string Repetitive = std::string(5000, 'a') + "tail" + std::string(3000, 'b');

TZipFile Load(const std::string& Bytes) {
    TZipFile zip;
    zip.LoadFromBytes(Bytes);
    return zip;
}

// ---- reading ------------------------------------------------------------------------

TEST(ZipFile, ReadsStoredAndDeflatedEntriesWithTheirRecords) {
    const std::string bytes =
        Package({Stored("SkinResDef.xml", SkinXml), Deflated("images/btn.png", Repetitive)}, "made by hand");
    Platform::TMemoryStream stream;
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    TZipFile zip;
    zip.LoadFromStream(stream);

    ASSERT_EQ(zip.Count(), 2);
    EXPECT_EQ(zip.EntryName(0), "SkinResDef.xml");
    EXPECT_EQ(zip.EntryName(1), "images/btn.png");
    EXPECT_EQ(zip.Entry(1).Header.Method, 8);
    EXPECT_LT(zip.Entry(1).Data.size(), Repetitive.size());
    EXPECT_EQ(zip.Extract(0), SkinXml);
    EXPECT_EQ(zip.Extract(1), Repetitive);
    EXPECT_EQ(zip.EndRecord().TotalEntries, 2);
    EXPECT_EQ(zip.EndRecord().Comment, "made by hand");
}

TEST(ZipFile, LooksNamesUpWithoutRegardToCaseAndWithSlashesOnly) {
    const TZipFile zip =
        Load(Package({Stored("Skin\\Main\\Frame.PNG", "png"), Stored("a.txt", "1"), Stored("A.TXT", "2")}));
    ASSERT_EQ(zip.Count(), 3);
    EXPECT_EQ(zip.EntryName(0), "Skin/Main/Frame.PNG");
    struct {
        const char* Name;
        int Index;
    } cases[] = {
        {"skin/main/frame.png", 0},
        {"SKIN/MAIN/FRAME.png", 0},
        {"Skin\\Main\\Frame.PNG", -1},
        {"A.txt", 1}, // the first of two equal names
        {"Frame.PNG", -1},
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zip.IndexOf(c.Name), c.Index) << c.Name;
}

TEST(ZipFile, DecodesNamesFromTheCodePageOrUtf8) {
    TEntrySpec utf8 = Stored("\xE4\xBD\xA0\xE5\xA5\xBD.txt", "x"); // 你好 in UTF-8
    utf8.Flags = ZipFlagUtf8Name;
    const TZipFile zip = Load(Package({Stored("\xC4\xE3\xBA\xC3.txt", "x"), // 你好 in GBK
                                       Stored("\x81\x5C.txt", "x"),         // 乗: its second byte is "\"
                                       utf8}));
    ASSERT_EQ(zip.Count(), 3);
    EXPECT_EQ(zip.EntryName(0), "你好.txt");
    EXPECT_EQ(zip.EntryName(1), "乗.txt");
    EXPECT_EQ(zip.EntryName(2), "你好.txt");
}

TEST(ZipFile, AnythingButAPackageGivesNoEntries) {
    const std::string good = Package({Stored("a.txt", "abc")});
    const std::string cases[] = {
        "",
        "not a zip file at all, just text",
        std::string("PK\x03", 3),
        // The first entry is looked for in whole words: two bytes before it hide it.
        "xx" + good,
    };
    for (const std::string& bytes : cases)
        EXPECT_EQ(Load(bytes).Count(), 0) << bytes;
    // Four bytes before it do not.
    EXPECT_EQ(Load("xxxx" + good).Count(), 1);
}

TEST(ZipFile, StoredEntriesAreNotCheckedButInflatedOnesAre) {
    TEntrySpec storedBadCrc = Stored("stored.txt", "plain");
    storedBadCrc.Crc ^= 1;
    TEntrySpec deflatedBadCrc = Deflated("b.txt", Repetitive);
    deflatedBadCrc.Crc ^= 1;
    // Claims more bytes than the data gives, with the CRC of no bytes.
    TEntrySpec shortWithZeroCrc = Deflated("short.txt", "abc");
    shortWithZeroCrc.UncompressedSize = 10;
    shortWithZeroCrc.Crc = 0;
    // Claims 4 GiB: refused by the header before anything is inflated.
    TEntrySpec hugeClaim = Deflated("huge.bin", Repetitive);
    hugeClaim.UncompressedSize = 0xFFFFFFFF;
    TEntrySpec garbage = {"garbage.bin", 8, Crc("abc"), 3, "\xFF\xFF\xFF\xFF", 0, ""};

    const TZipFile zip = Load(Package({storedBadCrc, deflatedBadCrc, shortWithZeroCrc, garbage, hugeClaim}));
    ASSERT_EQ(zip.Count(), 5);
    EXPECT_EQ(zip.Extract(0), "plain");
    EXPECT_THROW(zip.Extract(4), EZipFileTooLarge);
    for (int i = 1; i < zip.Count() - 1; ++i) {
        try {
            zip.Extract(i);
            ADD_FAILURE() << zip.EntryName(i) << " extracted";
        } catch (const EZipFileCRCError& e) {
            EXPECT_EQ(e.Message, "CRC Error in \"" + zip.EntryName(i) + "\".");
            EXPECT_STREQ(e.ClassName(), "EZipFileCRCError");
        }
    }
}

TEST(ZipFile, EmptyEntriesExtractToNothing) {
    const TZipFile zip = Load(Package({Stored("empty.txt", ""), Deflated("empty.bin", "")}));
    ASSERT_EQ(zip.Count(), 2);
    EXPECT_EQ(zip.Extract(0), "");
    EXPECT_EQ(zip.Extract(1), "");
}

TEST(ZipFile, TruncatedPackageKeepsTheEntriesBeforeTheDamage) {
    const TEntrySpec first = Stored("first.txt", "first");
    const TEntrySpec second = Deflated("second.txt", Repetitive);
    const std::string firstBytes = LocalEntry(first);
    const std::string secondBytes = LocalEntry(second);
    const std::string whole = firstBytes + secondBytes;
    const size_t secondName = firstBytes.size() + 30; // signature and fixed header

    struct {
        const char* What;
        size_t Length;
        int Count;
        bool LastIncomplete;
    } cases[] = {
        {"after the first entry", firstBytes.size(), 1, false},
        {"inside the second signature", firstBytes.size() + 2, 1, false},
        {"inside the second header", firstBytes.size() + 17, 1, false},
        {"inside the second name", secondName + 3, 1, false},
        {"inside the second data", secondName + second.Name.size() + 5, 2, true},
        {"one byte short", whole.size() - 1, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const TZipFile zip = Load(whole.substr(0, c.Length));
        ASSERT_EQ(zip.Count(), c.Count);
        EXPECT_EQ(zip.Extract(0), "first");
        if (c.Count == 2) {
            EXPECT_EQ(zip.Entry(1).Incomplete, c.LastIncomplete);
            EXPECT_THROW(zip.Extract(1), Platform::EReadError);
        }
    }
}

TEST(ZipFile, EntryWhoseSizeFollowsInADescriptorCannotBeExtracted) {
    TEntrySpec streamed = Deflated("streamed.txt", SkinXml);
    std::string data = streamed.Data;
    streamed.Flags = ZipFlagDataDescriptor;
    streamed.Crc = 0;
    streamed.UncompressedSize = 0;
    streamed.Data.clear();
    // The data and a descriptor follow the header that holds no sizes.
    std::string bytes = LocalEntry(streamed) + data;
    Put32(bytes, 0x08074B50);
    Put32(bytes, Crc(SkinXml));
    Put32(bytes, static_cast<uint32_t>(data.size()));
    Put32(bytes, static_cast<uint32_t>(SkinXml.size()));

    const TZipFile zip = Load(bytes);
    ASSERT_EQ(zip.Count(), 1);
    EXPECT_TRUE(zip.Entry(0).Incomplete);
    EXPECT_THROW(zip.Extract(0), Platform::EReadError);
}

// ---- bounds on inflation ------------------------------------------------------------------

using testsupport::PeakGrowth;

// Raw deflate of Count zero bytes, made a mebibyte at a time.
std::string DeflatedZeros(size_t Count, uint32_t& Crc) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string chunk(1 << 20, '\0');
    std::string out;
    char buf[65536];
    uLong crc = crc32(0, Z_NULL, 0);
    for (size_t done = 0; done < Count;) {
        const size_t n = std::min(chunk.size(), Count - done);
        done += n;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(n));
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        zs.avail_in = static_cast<uInt>(n);
        const int flush = done == Count ? Z_FINISH : Z_NO_FLUSH;
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    Crc = static_cast<uint32_t>(crc);
    return out;
}

TEST(ZipFile, BombsAreRefusedWithoutInflatingThem) {
    // 200 MiB of zeros in about 200 KB: an honest header over the entry bound.
    uint32_t crc = 0;
    const std::string bomb = DeflatedZeros(size_t{200} << 20, crc);
    ASSERT_LT(bomb.size(), 256u * 1024);
    const TEntrySpec honest{"bomb.bin", 8, crc, 200u << 20, bomb, 0, ""};
    // The same data under a header that claims a few bytes: inflating stops there.
    const TEntrySpec lying{"small.bin", 8, crc, 1000, bomb, 0, ""};
    const TZipFile zip = Load(Package({honest, lying}));
    ASSERT_EQ(zip.Count(), 2);
    const long growth = PeakGrowth([&] {
        EXPECT_THROW(zip.Extract(0), EZipFileTooLarge);
        EXPECT_THROW(zip.Extract(1), EZipFileCRCError);
    });
    EXPECT_LT(growth, 16L << 20);
    // Too large is a read error, which the package's callers already treat as unreadable.
    try {
        zip.Extract(0);
        ADD_FAILURE() << "extracted a bomb";
    } catch (const Platform::EReadError& e) {
        EXPECT_STREQ(e.what(), "Entry \"bomb.bin\" is too large to extract.");
    }
}

TEST(ZipFile, EntriesOfOnePackageShareOneInflationBudget) {
    // Each entry claims less than the entry bound (its data is damaged, so
    // nothing real is inflated); together they claim more than a package may.
    const uint32_t each = ZipMaxEntrySize - 1;
    const int fitting = static_cast<int>(ZipMaxPackageInflated / each);
    std::vector<TEntrySpec> entries;
    for (int i = 0; i <= fitting; ++i)
        entries.push_back({"part" + std::to_string(i), 8, 0, each, "\xFF\xFF", 0, ""});
    TZipFile zip = Load(Package(entries));
    for (int i = 0; i < fitting; ++i)
        EXPECT_THROW(zip.Extract(i), EZipFileCRCError) << i;
    EXPECT_THROW(zip.Extract(fitting), EZipFileTooLarge);
    // Loading the package again starts a new budget.
    zip.LoadFromBytes(Package(entries));
    EXPECT_THROW(zip.Extract(fitting), EZipFileCRCError);
}

TEST(ZipFile, IndexOutsideTheEntriesIsRefused) {
    const TZipFile zip = Load(Package({Stored("a.txt", "a")}));
    for (int index : {-1, 1, 1000}) {
        try {
            zip.Extract(index);
            ADD_FAILURE() << index;
        } catch (const Platform::Exception& e) {
            EXPECT_EQ(e.Message, "Index out of range.");
        }
        EXPECT_THROW(zip.EntryName(index), Platform::Exception);
    }
}

TEST(ZipFile, ExtractToStreamGivesANewStreamAtItsStart) {
    const TZipFile zip = Load(Package({Deflated("Games.xml", Repetitive)}));
    std::unique_ptr<Platform::TMemoryStream> stream;
    ASSERT_TRUE(zip.ExtractToStream("games.XML", stream));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Position(), 0);
    std::string read(static_cast<size_t>(stream->Size()), '\0');
    stream->ReadBuffer(read.data(), stream->Size());
    EXPECT_EQ(read, Repetitive);

    std::unique_ptr<Platform::TMemoryStream> none;
    EXPECT_FALSE(zip.ExtractToStream("missing.xml", none));
    EXPECT_EQ(none, nullptr);
}

TEST(ZipFile, Crc32IsTheStandardOne) {
    EXPECT_EQ(ZipCrc32(""), 0u);
    EXPECT_EQ(ZipCrc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(ZipCrc32(std::string(1, '\0')), 0xD202EF8Du);
}

// ---- extracting to a folder -----------------------------------------------------------

class ExtractToFolder : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lodra_zip_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    std::string WriteZip(const std::string& Bytes) {
        const std::string name = (root / "package.zip").string();
        std::ofstream(name, std::ios::binary) << Bytes;
        return name;
    }
    static std::string ReadAll(const fs::path& P) {
        std::ifstream in(P, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root;
};

TEST_F(ExtractToFolder, WritesTopLevelEntriesOnlyAndNothingOutsideTheFolder) {
    const std::string zip = WriteZip(Package({
        Stored("readme.txt", "new text"),
        Deflated("Games.xml", Repetitive),
        Stored("sub/inner.txt", "inner"),
        Stored("..\\escape.txt", "escape"),
        Stored("../escape2.txt", "escape"),
        Stored((root / "absolute.txt").string(), "absolute"),
        Stored("C:\\absolute.txt", "absolute"),
        Stored("..", "dots"),
        Stored(".", "dot"),
        Stored("", "empty"),
        Stored(std::string("nul\0.txt", 8), "nul"),
    }));
    const fs::path folder = root / "out" / "deeper";
    fs::create_directories(folder);
    std::ofstream(folder / "readme.txt") << "old text that is longer than the new";
    fs::permissions(folder / "readme.txt", fs::perms::owner_read | fs::perms::group_read);

    EXPECT_TRUE(ExtractZipToFolder(zip, folder.string()));

    EXPECT_EQ(ReadAll(folder / "readme.txt"), "new text");
    EXPECT_EQ(ReadAll(folder / "Games.xml"), Repetitive);
    std::vector<std::string> everything;
    for (const auto& e : fs::recursive_directory_iterator(root))
        everything.push_back(fs::relative(e.path(), root).string());
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, (std::vector<std::string>{"out", "out/deeper", "out/deeper/Games.xml",
                                                    "out/deeper/readme.txt", "package.zip"}));
}

TEST_F(ExtractToFolder, CreatesTheFolderWithItsParents) {
    const std::string zip = WriteZip(Package({Stored("a.txt", "a")}));
    const fs::path folder = root / "x" / "y" / "z";
    EXPECT_TRUE(ExtractZipToFolder(zip, folder.string() + "/"));
    EXPECT_EQ(ReadAll(folder / "a.txt"), "a");
}

TEST_F(ExtractToFolder, LinkInTheFolderIsReplacedNotFollowed) {
    const std::string zip = WriteZip(Package({Stored("a.txt", "from the package")}));
    const fs::path folder = root / "out";
    fs::create_directories(folder);
    std::ofstream(root / "victim.txt") << "untouched";
    fs::create_symlink(root / "victim.txt", folder / "a.txt");

    EXPECT_TRUE(ExtractZipToFolder(zip, folder.string()));
    EXPECT_FALSE(fs::is_symlink(folder / "a.txt"));
    EXPECT_EQ(ReadAll(folder / "a.txt"), "from the package");
    EXPECT_EQ(ReadAll(root / "victim.txt"), "untouched");
}

TEST_F(ExtractToFolder, FailuresAreReportedAsTheirKind) {
    const fs::path folder = root / "out";
    const TEntrySpec good = Stored("good.txt", "good");
    TEntrySpec badCrc = Deflated("bad.txt", Repetitive);
    badCrc.Crc ^= 1;

    // A truncated package is a read error: false.
    const std::string truncated = LocalEntry(good) + LocalEntry(Deflated("cut.txt", Repetitive));
    EXPECT_FALSE(ExtractZipToFolder(WriteZip(truncated.substr(0, truncated.size() - 4)), folder.string()));
    EXPECT_EQ(ReadAll(folder / "good.txt"), "good");

    // A CRC error reaches the caller, and the old file stays.
    std::ofstream(folder / "bad.txt") << "old";
    EXPECT_THROW(ExtractZipToFolder(WriteZip(Package({badCrc})), folder.string()), EZipFileCRCError);
    EXPECT_EQ(ReadAll(folder / "bad.txt"), "old");

    // So does a package that cannot be opened, or a target that cannot be created.
    EXPECT_THROW(ExtractZipToFolder((root / "missing.zip").string(), folder.string()), Platform::EFOpenError);
    fs::create_directories(folder / "dir.txt" / "inside");
    EXPECT_THROW(ExtractZipToFolder(WriteZip(Package({Stored("dir.txt", "x")})), folder.string()),
                 Platform::EFCreateError);
}

TEST_F(ExtractToFolder, PackageClaimingTooMuchWritesNothing) {
    const fs::path folder = root / "out";
    std::vector<TEntrySpec> entries{Stored("first.txt", "first")};
    for (uint64_t claimed = 0; claimed <= ZipMaxPackageInflated; claimed += ZipMaxEntrySize)
        entries.push_back({"big" + std::to_string(claimed), 8, 0, ZipMaxEntrySize, "\xFF\xFF", 0, ""});
    EXPECT_FALSE(ExtractZipToFolder(WriteZip(Package(entries)), folder.string()));
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(ZipFileLoad, MissingFileRaisesOpenError) {
    TZipFile zip;
    EXPECT_THROW(zip.LoadFromFile("/nonexistent/lodra/package.zip"), Platform::EFOpenError);
}

} // namespace
