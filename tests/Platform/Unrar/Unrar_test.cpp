#include "Platform/Unrar/Unrar.h"

#include "Platform/Base/Crc32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/Rar4Writer.h"
#include "support/Rar5Writer.h"
#include "support/TempDir.h"

using Platform::SplitEntryPath;
using Platform::TUnrarArchive;
using Platform::TUnrarEntry;
using Platform::TUnrarError;
using Platform::TUnrarOperation;

namespace fs = std::filesystem;

namespace {

using testsupport::TempDir;

std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = char((i * 31 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Everything under root, as paths relative to it, without following links.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).string());
    return out;
}

// Answers like the unpack worker: the next volume from a list, a password,
// replace or not; and records what it was asked.
struct TRecorder : Platform::IUnrarCallback {
    std::vector<std::string> Volumes;
    size_t Index = 0;
    std::string Password = "secret";
    bool Replace = true;
    std::function<bool(uint64_t, uint64_t)> OnProgress;

    int PasswordAsks = 0;
    std::vector<std::string> NextAsks, Changes, ReplaceAsks;
    std::vector<std::pair<uint64_t, uint64_t>> Reports;

    std::string NeedPassword() override {
        ++PasswordAsks;
        return Password;
    }
    std::string NeedNextVolume(const std::string& current) override {
        NextAsks.push_back(current);
        return Index + 1 < Volumes.size() ? Volumes[Index + 1] : std::string();
    }
    void VolumeChanged(const std::string& v) override {
        Changes.push_back(v);
        ++Index;
    }
    bool ReplaceExisting(const std::string& path) override {
        ReplaceAsks.push_back(path);
        return Replace;
    }
    bool Progress(uint64_t done, uint64_t total) override {
        Reports.emplace_back(done, total);
        return OnProgress ? OnProgress(done, total) : true;
    }
};

// Writes the volumes as "<stem>.partN.rar" into dir and returns their paths.
std::vector<std::string> WriteSet(const TempDir& dir, const std::vector<std::string>& volumes,
                                  const std::string& stem = "game") {
    std::vector<std::string> paths;
    for (size_t i = 0; i < volumes.size(); ++i) {
        paths.push_back(dir / (stem + ".part" + std::to_string(i + 1) + ".rar"));
        rar4::WriteFile(paths.back(), volumes[i]);
    }
    return paths;
}

struct TRun {
    TUnrarError Result = TUnrarError::None; // the first failure, None when all went well
    std::vector<TUnrarEntry> Entries;
    std::string Text;
};

TRun ExtractAll(TRecorder& rec, const std::string& dest) {
    TRun run;
    TUnrarArchive a;
    TUnrarError e = a.Open(rec.Volumes.at(0), &rec);
    while (e == TUnrarError::None) {
        TUnrarEntry entry;
        e = a.ReadHeader(entry);
        if (e != TUnrarError::None) break;
        run.Entries.push_back(entry);
        e = a.ProcessFile(TUnrarOperation::Extract, dest);
    }
    run.Result = e == TUnrarError::EndArchive ? TUnrarError::None : e;
    run.Text = a.ErrorText();
    return run;
}

TEST(UnrarArchiveTest, ReadsAThreeVolumeSetToItsEnd) {
    TempDir dir;
    const std::string big = Pattern(150000, 1);
    std::vector<rar4::TEntry> entries{
        {"Game\\bin", "", true}, {"Game\\bin\\game.dat", big}, {"Game\\cfg.ini", "[x]"}};
    std::vector<std::string> volumes = rar4::WriteVolumes(entries, 60000);
    ASSERT_EQ(volumes.size(), 3u);
    TRecorder rec;
    rec.Volumes = WriteSet(dir, volumes);

    TRun run = ExtractAll(rec, dir / "dest");
    ASSERT_EQ(run.Result, TUnrarError::None) << run.Text;

    EXPECT_TRUE(ReadAll(dir / "dest/Game/bin/game.dat") == big);
    EXPECT_EQ(ReadAll(dir / "dest/Game/cfg.ini"), "[x]");
    // Two volume changes answered from the list, and the last question after
    // the end of the last volume answered "none".
    EXPECT_EQ(rec.Changes, (std::vector<std::string>{rec.Volumes[1], rec.Volumes[2]}));
    EXPECT_EQ(rec.NextAsks, rec.Volumes);
    ASSERT_EQ(run.Entries.size(), 3u);
    EXPECT_EQ(run.Entries[1].FileName, "Game/bin/game.dat");
    EXPECT_EQ(run.Entries[1].UnpSize, big.size());

    // Progress of the split entry runs over its whole size, across volumes.
    std::vector<std::pair<uint64_t, uint64_t>> bigReports;
    for (auto& r : rec.Reports)
        if (r.second == big.size()) bigReports.push_back(r);
    ASSERT_GE(bigReports.size(), 3u);
    for (size_t i = 1; i < bigReports.size(); ++i)
        EXPECT_GT(bigReports[i].first, bigReports[i - 1].first);
    EXPECT_EQ(bigReports.back().first, big.size());

    struct stat st {};
    ASSERT_EQ(stat((dir / "dest/Game/cfg.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, run.Entries[2].ModifyTime);
}

TEST(UnrarArchiveTest, GoesOnWhenAVolumeEndsAtAnEntrysEnd) {
    TempDir dir;
    std::vector<std::string> volumes = rar4::WriteVolumes({{"one.txt", "1111"}, {"two.txt", "2222"}}, 4);
    ASSERT_EQ(volumes.size(), 2u);
    TRecorder rec;
    rec.Volumes = WriteSet(dir, volumes);

    TRun run = ExtractAll(rec, dir / "dest");
    ASSERT_EQ(run.Result, TUnrarError::None) << run.Text;
    EXPECT_EQ(ReadAll(dir / "dest/one.txt"), "1111");
    EXPECT_EQ(ReadAll(dir / "dest/two.txt"), "2222");
    EXPECT_EQ(rec.Changes, std::vector<std::string>{rec.Volumes[1]});
}

TEST(UnrarArchiveTest, FailuresOfTheVolumeSet) {
    const std::string big = Pattern(30000, 2);
    struct Case {
        const char* name;
        int volumesListed; // of the three written; -1: a missing file in place of the second
        bool damageData;
        TUnrarError expected;
    } cases[] = {
        {"missing first volume", 0, false, TUnrarError::OpenError},
        {"set ends too early", 2, false, TUnrarError::OpenError},
        {"named volume missing", -1, false, TUnrarError::OpenError},
        {"damaged data", 3, true, TUnrarError::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> volumes = rar4::WriteVolumes({{"big.bin", big}}, 12000);
        ASSERT_EQ(volumes.size(), 3u);
        if (c.damageData) volumes[1][volumes[1].size() - 100] ^= 0x55;
        std::vector<std::string> paths = WriteSet(dir, volumes);
        TRecorder rec;
        if (c.volumesListed == 0)
            rec.Volumes = {dir / "absent.vol1.rar"};
        else if (c.volumesListed < 0)
            rec.Volumes = {paths[0], dir / "absent.vol2.rar", paths[2]};
        else
            rec.Volumes.assign(paths.begin(), paths.begin() + c.volumesListed);
        EXPECT_EQ(ExtractAll(rec, dir / "dest").Result, c.expected);
    }
}

TEST(UnrarArchiveTest, StoredDataIsCheckedAgainstItsCrc) {
    // libarchive hands out stored data without checking its CRC; damaged
    // data must still fail the extraction. Sub-blocks between the entries
    // (a named one laid out as a file header, an old recovery record with
    // added data) must not throw the check off.
    using namespace rar4::detail;
    const std::string data = Pattern(5000, 4);
    rar4::TEntry comment{"CMT", "a comment of the archive"};
    const std::string plain =
        Marker() + MainHeader(0) +
        FilePart(comment, comment.Data, 0, rar4::Crc32(comment.Data), rar4::kNewSubHead) +
        BlockWithData(rar4::kProtectHead, 0, std::string(16, '\x5A')) +
        FilePart({"a.bin", data}, data, 0, rar4::Crc32(data)) +
        FilePart({"b.txt", "bee"}, "bee", 0, rar4::Crc32("bee")) + EndBlock(false);
    struct Case {
        const char* name;
        long damageAt; // from the end; 0: none
        TUnrarError expected;
    } cases[] = {
        {"intact", 0, TUnrarError::None},
        {"first entry damaged", 7 + 32 + 5 + 3 + 100, TUnrarError::BadData},
        {"last entry damaged", 7 + 1, TUnrarError::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string bytes = plain;
        if (c.damageAt) bytes[bytes.size() - size_t(c.damageAt)] ^= 0x01;
        rar4::WriteFile(dir / "a.rar", bytes);
        TRecorder rec;
        rec.Volumes = {dir / "a.rar"};
        TRun run = ExtractAll(rec, dir / "dest");
        EXPECT_EQ(run.Result, c.expected) << run.Text;
        if (c.expected == TUnrarError::None) {
            EXPECT_TRUE(ReadAll(dir / "dest/a.bin") == data);
            EXPECT_EQ(ReadAll(dir / "dest/b.txt"), "bee");
            EXPECT_EQ(run.Entries.size(), 2u);
        }
    }
}

TEST(UnrarArchiveTest, OpenRefusesWhatIsNotAnArchive) {
    TempDir dir;
    rar4::WriteFile(dir / "junk.rar", "this is not an archive at all, just text");
    TRecorder rec;
    rec.Volumes = {dir / "junk.rar"};
    TUnrarArchive a;
    EXPECT_EQ(a.Open(rec.Volumes[0], &rec), TUnrarError::BadArchive);
    EXPECT_FALSE(a.IsOpen());
}

TEST(UnrarArchiveTest, SplitEntryPathAcceptsOnlyRelativeNamesInside) {
    using V = std::vector<std::string>;
    struct Case {
        const char* name;
        bool ok;
        V parts;
    } cases[] = {
        {"a\\b\\c.txt", true, V{"a", "b", "c.txt"}},
        {"./a//b/", true, V{"a", "b"}},
        {"..a/b..", true, V{"..a", "b.."}},
        {"a/C:x", true, V{"a", "C:x"}},
        {"", false, {}},
        {".", false, {}},
        {"..", false, {}},
        {"a/../b", false, {}},
        {"a\\..\\..\\b", false, {}},
        {"/etc/passwd", false, {}},
        {"\\\\server\\share\\x", false, {}},
        {"C:\\Windows\\x", false, {}},
        {"z:x", false, {}},
    };
    for (const Case& c : cases) {
        V parts{"stale"};
        EXPECT_EQ(SplitEntryPath(c.name, parts), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(parts, c.parts) << c.name;
        }
    }
    // A NUL would end the name early in the file calls ("..\0x" is "..").
    V parts;
    EXPECT_FALSE(SplitEntryPath(std::string("..\0x/y", 6), parts));
    EXPECT_FALSE(SplitEntryPath(std::string("a/b\0", 4), parts));
}

TEST(UnrarArchiveTest, RefusesEntriesThatWouldReachOutsideTheDestination) {
    auto unixEntry = [](const char* name, uint32_t mode, std::string data) {
        rar4::TEntry e{name, std::move(data)};
        e.HostOs = rar4::kHostUnix;
        e.Attributes = mode;
        return e;
    };
    TempDir dir;
    const std::string outside = dir / "evil.txt";
    const rar4::TEntry cases[] = {
        {"../evil.txt", "x"},
        {"sub\\..\\..\\evil.txt", "x"},
        {outside.c_str(), "x"},
        {"C:\\evil.txt", "x"},
        unixEntry("link", 0120777, outside),
        unixEntry("sub/dev", 0020644, ""),
        unixEntry("fifo", 0010644, ""),
    };
    for (const rar4::TEntry& bad : cases) {
        SCOPED_TRACE(bad.Name);
        std::error_code ec;
        fs::remove_all(dir / "dest", ec);
        rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"ok.txt", "fine"}, bad, {"after.txt", "late"}}));
        TRecorder rec;
        rec.Volumes = {dir / "a.rar"};
        TRun run = ExtractAll(rec, dir / "dest");
        EXPECT_EQ(run.Result, TUnrarError::UnsafeEntry);
        EXPECT_EQ(Tree(dir.Path()), (std::set<std::string>{"a.rar", "dest", "dest/ok.txt"}));
    }
}

TEST(UnrarArchiveTest, NeverFollowsALinkInsideTheDestination) {
    for (const char* name : {"sub/x.txt", "x.txt"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        fs::create_directories(dir / "dest");
        fs::create_directories(dir / "outside");
        fs::create_directory_symlink(dir / "outside", dir / "dest/sub");
        fs::create_symlink(dir / "outside/x.txt", dir / "dest/x.txt");
        rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{name, "payload"}}));
        TRecorder rec;
        rec.Volumes = {dir / "a.rar"};
        EXPECT_EQ(ExtractAll(rec, dir / "dest").Result, TUnrarError::CreateError);
        EXPECT_TRUE(fs::is_empty(dir / "outside"));
    }
}

TEST(UnrarArchiveTest, ExistingFilesAreReplacedWhenTheCallerSaysSo) {
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace);
        TempDir dir;
        fs::create_directories(dir / "dest/d");
        rar4::WriteFile(dir / "dest/d/x.txt", "an older and longer text");
        rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"d\\x.txt", "new"}, {"y.txt", "y"}}));
        TRecorder rec;
        rec.Volumes = {dir / "a.rar"};
        rec.Replace = replace;
        ASSERT_EQ(ExtractAll(rec, dir / "dest").Result, TUnrarError::None);
        EXPECT_EQ(ReadAll(dir / "dest/d/x.txt"), replace ? "new" : "an older and longer text");
        EXPECT_EQ(ReadAll(dir / "dest/y.txt"), "y");
        EXPECT_EQ(rec.ReplaceAsks, std::vector<std::string>{dir / "dest/d/x.txt"});
    }
}

std::string Fixture(const std::string& name) {
    return std::string(LODRA_TEST_DATA_DIR) + "/rar/" + name;
}

// Real archives of the RAR program: each unpacks to its listed names and
// contents with its password, and a wrong password or none fails with
// nothing of the failing entry written.
TEST(UnrarArchiveTest, RealArchivesUnpackWithTheirPassword) {
    const std::vector<std::string> abcd{"a.txt", "b.txt", "c.txt", "d.txt"};
    struct Case {
        const char* file;
        const char* password;
        TUnrarError expected;
        std::vector<std::string> written; // files that must hold "This is from <name>"
    } cases[] = {
        // Solid: each entry goes on from the one before.
        {"test_read_format_rar4_solid_encrypted.rar", "password", TUnrarError::None, abcd},
        {"test_read_format_rar5_encrypted_filenames.rar", "password", TUnrarError::None, abcd},
        {"test_read_format_rar4_solid_encrypted.rar", "wrong", TUnrarError::BadData, {}},
        {"test_read_format_rar5_encrypted_filenames.rar", "wrong", TUnrarError::BadPassword, {}},
        {"test_read_format_rar5_encrypted_filenames.rar", "", TUnrarError::MissingPassword, {}},
        // d.txt has a password of its own: the entries before it unpack, d.txt fails.
        {"test_read_format_rar4_encrypted.rar", "password", TUnrarError::BadData, {"a.txt", "b.txt", "c.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.password);
        TempDir dir;
        TRecorder rec;
        rec.Volumes = {Fixture(c.file)};
        rec.Password = c.password;
        TRun run = ExtractAll(rec, dir / "dest");
        EXPECT_EQ(run.Result, c.expected) << run.Text;
        EXPECT_LE(rec.PasswordAsks, 1);
        for (const std::string& name : c.written)
            EXPECT_EQ(ReadAll((dir / "dest") + "/" + name), "This is from " + name);
        if (c.written.empty() && fs::exists(dir / "dest")) {
            // A file opened before its data failed may exist, but never with content.
            for (const std::string& name : Tree(dir / "dest"))
                EXPECT_EQ(fs::file_size((dir / "dest") + "/" + name), 0u) << name;
        }
        if (c.expected == TUnrarError::None) {
            ASSERT_EQ(run.Entries.size(), 4u);
            EXPECT_TRUE(run.Entries[0].Encrypted);
        }
    }
}

// Every entry of a set, extracted where the layer may (links are skipped),
// with libarchive or the layer's own decoder doing the decompression.
struct TBothWays {
    TUnrarError Result = TUnrarError::None;
    std::string Text;
    std::vector<std::pair<std::string, uint64_t>> Entries;
    std::map<std::string, std::string> Files;
};
TBothWays UnpackWith(bool own, const std::vector<std::string>& volumes, const std::string& password,
                     const std::string& dest) {
    TBothWays out;
    TRecorder rec;
    rec.Volumes = volumes;
    rec.Password = password;
    TUnrarArchive a;
    a.SetOwnRar4Decoder(own);
    TUnrarError e = a.Open(volumes.at(0), &rec);
    while (e == TUnrarError::None) {
        TUnrarEntry entry;
        e = a.ReadHeader(entry);
        if (e != TUnrarError::None) break;
        out.Entries.emplace_back(entry.FileName, entry.UnpSize);
        e = a.ProcessFile(entry.Kind == Platform::TUnrarEntryKind::Link ? TUnrarOperation::Skip
                                                                          : TUnrarOperation::Extract,
                          dest);
    }
    out.Result = e == TUnrarError::EndArchive ? TUnrarError::None : e;
    out.Text = a.ErrorText();
    if (fs::exists(dest))
        for (const std::string& name : Tree(dest))
            if (fs::is_regular_file(dest + "/" + name)) out.Files[name] = ReadAll(dest + "/" + name);
    return out;
}

// Archives whose writer left out the end-of-archive block: they end right
// after their last entry, and the archiver's own tools read them. Such an
// archive unpacks to what it unpacks with its end block; one whose last
// entry is cut short still fails, in the header pass and in the unpack.
TEST(UnrarArchiveTest, AnArchiveWithoutItsEndBlockUnpacksUnlessItsLastEntryIsCut) {
    struct Case {
        const char* name;
        std::string bytes;    // the whole archive, end block included
        size_t endBlockSize;  // the bytes of that end block at its end
        const char* password;
    };
    const std::string big = Pattern(70000, 5);
    std::vector<Case> cases{
        {"stored RAR 4", rar4::WriteArchive({{"a.txt", "alpha"}, {"d\\b.bin", big}}), 7, ""},
        {"stored RAR 5", rar5::WriteVolumes({{"a.txt", "alpha"}, {"b.bin", big}}, {})[0], 8, ""},
        {"RAR 5, headers encrypted",
         rar5::WriteVolumes({{"a.txt", "alpha"}, {"b.bin", big}}, {.Password = "secret"})[0], 32, "secret"},
        {"real RAR 4", ReadAll(Fixture("test_read_format_rar.rar")), 7, ""},
        {"real solid RAR 4, encrypted", ReadAll(Fixture("test_read_format_rar4_solid_encrypted.rar")), 7,
         "password"},
        {"real RAR 5, headers encrypted", ReadAll(Fixture("test_read_format_rar5_encrypted_filenames.rar")), 32,
         "password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_GT(c.bytes.size(), c.endBlockSize + 64);
        rar4::WriteFile(dir / "whole.rar", c.bytes);
        const TBothWays whole = UnpackWith(false, {dir / "whole.rar"}, c.password, dir / "whole");
        ASSERT_EQ(whole.Result, TUnrarError::None) << whole.Text;
        ASSERT_FALSE(whole.Files.empty());

        const std::string open = c.bytes.substr(0, c.bytes.size() - c.endBlockSize);
        for (size_t cut : {size_t(0), size_t(1), size_t(5), size_t(16)}) {
            SCOPED_TRACE("cut " + std::to_string(cut));
            const std::string path = dir / ("open" + std::to_string(cut) + ".rar");
            rar4::WriteFile(path, open.substr(0, open.size() - cut));
            TRecorder rec;
            rec.Volumes = {path};
            rec.Password = c.password;
            Platform::TUnrarSetInfo info;
            TUnrarArchive scanner;
            const TUnrarError scanned = scanner.Scan(path, &rec, info);
            const TBothWays run = UnpackWith(false, {path}, c.password, dir / ("dest" + std::to_string(cut)));
            if (cut == 0) {
                EXPECT_EQ(scanned, TUnrarError::None) << scanner.ErrorText();
                EXPECT_EQ(info.EntryCount, whole.Entries.size());
                EXPECT_EQ(run.Result, TUnrarError::None) << run.Text;
                EXPECT_EQ(run.Entries, whole.Entries);
                EXPECT_EQ(run.Files, whole.Files);
            } else {
                EXPECT_NE(scanned, TUnrarError::None);
                EXPECT_NE(run.Result, TUnrarError::None);
            }
        }
    }
}

// A crafted entry whose header claims far less than its data holds: the
// header pass counts what the header says, so the extraction must stop the
// entry at that size, before anything beyond it reaches the disk.
TEST(UnrarArchiveTest, AnEntryIsStoppedAtTheSizeItsHeaderGives) {
    TempDir dir;
    rar4::TEntry bomb{"bomb.bin", Pattern(1 << 20, 6)};
    bomb.ClaimedSize = 10;
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({bomb}));
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own decoder" : "libarchive");
        const std::string dest = dir / (own ? "own" : "lib");
        const TBothWays run = UnpackWith(own, {dir / "a.rar"}, "", dest);
        EXPECT_EQ(run.Result, TUnrarError::BadData) << run.Text;
        ASSERT_EQ(run.Entries.size(), 1u);
        EXPECT_EQ(run.Entries[0].second, 10u);
        EXPECT_LE(run.Files.count("bomb.bin") ? run.Files.at("bomb.bin").size() : 0, 10u);
    }
}

// The layer's decoder of RAR 4 compression against libarchive's, on the
// archives both can read: the same entries, results and bytes.
TEST(UnrarArchiveTest, OwnRar4DecoderAgreesWithLibarchive) {
    struct Case {
        std::vector<std::string> volumes;
        const char* password;
    } cases[] = {
        {{Fixture("test_read_format_rar.rar")}, ""},
        {{Fixture("test_read_format_rar_multi_lzss_blocks.rar")}, ""},
        {{Fixture("test_rar_multivolume_single_file.vol1.rar"), Fixture("test_rar_multivolume_single_file.vol2.rar"),
          Fixture("test_rar_multivolume_single_file.vol3.rar")},
         ""},
        {{Fixture("test_read_format_rar4_encrypted.rar")}, "password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volumes[0]);
        TempDir dir;
        TBothWays theirs = UnpackWith(false, c.volumes, c.password, dir / "theirs");
        TBothWays ours = UnpackWith(true, c.volumes, c.password, dir / "ours");
        EXPECT_EQ(ours.Result, theirs.Result) << ours.Text << " / " << theirs.Text;
        EXPECT_EQ(ours.Entries, theirs.Entries);
        EXPECT_EQ(ours.Files, theirs.Files);
        EXPECT_FALSE(ours.Files.empty());
    }
    TempDir dir;
    TBothWays lzss = UnpackWith(true, {Fixture("test_read_format_rar_multi_lzss_blocks.rar")}, "", dir / "d");
    const std::string& text = lzss.Files["multi_lzss_blocks_test.txt"];
    ASSERT_EQ(text.size(), 20131111u);
    EXPECT_EQ(Platform::Crc32Update(0, text.data(), text.size()), 0x6BA21570u);
}

TEST(UnrarArchiveTest, RealVolumeSetsAndLargeEntriesUnpack) {
    TempDir dir;
    TRecorder rec;
    rec.Volumes = {Fixture("test_rar_multivolume_single_file.vol1.rar"),
                   Fixture("test_rar_multivolume_single_file.vol2.rar"),
                   Fixture("test_rar_multivolume_single_file.vol3.rar")};
    TRun run = ExtractAll(rec, dir / "dest");
    ASSERT_EQ(run.Result, TUnrarError::None) << run.Text;
    std::string html = ReadAll(dir / "dest/LibarchiveAddingTest.html");
    EXPECT_EQ(html.size(), 20111u);
    const std::string tail = "<P STYLE=\"margin-bottom: 0in\"><BR>\n</P>\n</BODY>\n</HTML>";
    EXPECT_EQ(html.substr(html.size() - tail.size()), tail);
    EXPECT_EQ(rec.Changes.size(), 2u);

    // Many LZSS blocks in one entry of normal compression.
    TRecorder lzss;
    lzss.Volumes = {Fixture("test_read_format_rar_multi_lzss_blocks.rar")};
    run = ExtractAll(lzss, dir / "lzss");
    ASSERT_EQ(run.Result, TUnrarError::None) << run.Text;
    EXPECT_EQ(fs::file_size(dir / "lzss/multi_lzss_blocks_test.txt"), 20131111u);
}

std::string FromHex(const char* hex) {
    std::string out;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        out.push_back(char(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// "This is from a.txt" and "This is from c.txt" as the RAR program compressed
// them (in test_read_format_rar5_encrypted_filenames.rar): one block each,
// method 3, compression information 0x180.
rar5::TEntry CompressedText(const std::string& name, const char* packedHex) {
    rar5::TEntry e{name, "This is from " + name};
    e.Packed = FromHex(packedHex);
    e.Compression = 0x180;
    return e;
}

std::vector<std::string> WriteRar5Set(const TempDir& dir, const std::vector<rar5::TEntry>& entries,
                                      const rar5::TOptions& options) {
    std::vector<std::string> paths;
    std::vector<std::string> volumes = rar5::WriteVolumes(entries, options);
    for (size_t i = 0; i < volumes.size(); ++i) {
        paths.push_back(dir / ("set.part" + std::to_string(i + 1) + ".rar"));
        rar4::WriteFile(paths.back(), volumes[i]);
    }
    return paths;
}

// RAR 5 entries split over volumes at any byte, plain and encrypted: the
// volumes join into one archive for the decompressor; the cipher padding of
// compressed entries must not reach the decompressor wherever the volume
// boundaries fall, nor that of stored ones the file.
TEST(UnrarArchiveTest, SplitEncryptedRar5EntriesJoinAtAnyBoundary) {
    const std::vector<rar5::TEntry> entries{
        CompressedText("a.txt", "c1851e24042fb328afc098d3017145c1105fc1bfe2c7f8eb72c4e8fbe5d0643c40"),
        {"stored.bin", Pattern(37, 5)},
        CompressedText("c.txt", "c7801d24042fb328afc098d303411704417f06ff8b1fe3adcb13a3ef974190f1"),
    };
    struct Case {
        const char* password;
        bool encryptHeaders, mac;
    } modes[] = {{"pass word", true, false}, {"pass word", false, true}, {"pass word", false, false}, {"", false, false}};
    for (const Case& m : modes) {
        for (size_t volumeData : {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 33, 47, 48, 49}) {
            // libarchive cannot join a compressed block over volumes of a
            // few bytes, nor a block header split between two volumes, and a
            // plain set reaches it as it is. Encrypted sets reach it cut anew
            // at whole cipher blocks, so their tiny volumes still join here.
            if (!*m.password && volumeData > 0 && volumeData < 5) continue;
            SCOPED_TRACE(std::to_string(volumeData) + (*m.password ? " encrypted" : " plain") +
                         (m.encryptHeaders ? " headers too" : "") + (m.mac ? " mac" : ""));
            TempDir dir;
            rar5::TOptions o;
            o.Password = m.password;
            o.EncryptHeaders = m.encryptHeaders;
            o.Mac = m.mac;
            o.VolumeData = volumeData;
            TRecorder rec;
            rec.Password = o.Password;
            rec.Volumes = WriteRar5Set(dir, entries, o);
            TRun run = ExtractAll(rec, dir / "dest");
            EXPECT_EQ(run.Result, TUnrarError::None) << run.Text;
            if (run.Result != TUnrarError::None) continue;
            for (const rar5::TEntry& e : entries)
                EXPECT_TRUE(ReadAll((dir / "dest") + "/" + e.Name) == e.Data) << e.Name;
            EXPECT_EQ(rec.Changes.size(), rec.Volumes.size() - 1);
        }
    }
}

TEST(UnrarArchiveTest, DamagedRar5DataFailsCleanly) {
    struct Case {
        const char* name;
        const char* packedHex;
        size_t volumeData;
        TUnrarError expected;
    } cases[] = {
        // The block says 0x7e bytes follow where only 30 do.
        {"block past the data", "c1857e24042fb328afc098d3017145c1105fc1bfe2c7f8eb72c4e8fbe5d0643c40", 0,
         TUnrarError::BadData},
        {"block past the data, split", "c1857e24042fb328afc098d3017145c1105fc1bfe2c7f8eb72c4e8fbe5d0643c40", 20,
         TUnrarError::BadData},
        // No block is flagged the last one.
        {"no last block", "81851e24042fb328afc098d3017145c1105fc1bfe2c7f8eb72c4e8fbe5d0643c40", 7,
         TUnrarError::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        rar5::TOptions o;
        o.Password = "pw";
        o.VolumeData = c.volumeData;
        TRecorder rec;
        rec.Password = o.Password;
        rec.Volumes = WriteRar5Set(dir, {CompressedText("a.txt", c.packedHex)}, o);
        TRun run = ExtractAll(rec, dir / "dest");
        EXPECT_EQ(run.Result, c.expected) << run.Text;
        if (fs::exists(dir / "dest/a.txt")) {
            EXPECT_EQ(fs::file_size(dir / "dest/a.txt"), 0u);
        }
    }
}

TEST(UnrarArchiveTest, AbortStopsAtTheNextBlockAndStays) {
    TempDir dir;
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"big.bin", Pattern(1 << 20, 3)}, {"b.txt", "b"}}));
    TRecorder rec;
    rec.Volumes = {dir / "a.rar"};
    TUnrarArchive a;
    // Abort arrives from elsewhere while the first block is being reported.
    rec.OnProgress = [&](uint64_t, uint64_t) {
        a.Abort();
        return true;
    };
    ASSERT_EQ(a.Open(rec.Volumes[0], &rec), TUnrarError::None);
    TUnrarEntry entry;
    ASSERT_EQ(a.ReadHeader(entry), TUnrarError::None);
    EXPECT_EQ(a.ProcessFile(TUnrarOperation::Extract, dir / "dest"), TUnrarError::Aborted);
    EXPECT_EQ(rec.Reports.size(), 1u);
    EXPECT_EQ(a.ReadHeader(entry), TUnrarError::Aborted);

    TUnrarArchive stopped;
    rec.OnProgress = [](uint64_t, uint64_t) { return false; };
    ASSERT_EQ(stopped.Open(rec.Volumes[0], &rec), TUnrarError::None);
    ASSERT_EQ(stopped.ReadHeader(entry), TUnrarError::None);
    EXPECT_EQ(stopped.ProcessFile(TUnrarOperation::Extract, dir / "dest2"), TUnrarError::Aborted);
    EXPECT_TRUE(stopped.Aborted());
}

TEST(UnrarArchiveTest, NamesComeOutAsUtf8) {
    TempDir dir;
    rar4::TEntry legacy{"\xD3\xCE\xCF\xB7\\a.txt", "1"}; // "游戏" in the 8-bit Chinese code page
    rar4::TEntry unicode{"\xE6\xB8\xB8\xE6\x88\x8F\\b.txt", "2"};
    unicode.ExtraFlags = 0x0200; // the name is Unicode (UTF-8 when it holds no zero byte)
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({legacy, unicode}));
    TRecorder rec;
    rec.Volumes = {dir / "a.rar"};
    TRun run = ExtractAll(rec, dir / "dest");
    ASSERT_EQ(run.Result, TUnrarError::None) << run.Text;
    EXPECT_EQ(ReadAll(dir / "dest/\xE6\xB8\xB8\xE6\x88\x8F/a.txt"), "1");
    EXPECT_EQ(ReadAll(dir / "dest/\xE6\xB8\xB8\xE6\x88\x8F/b.txt"), "2");
}

TEST(UnrarArchiveTest, CallsOutOfOrderAreRefused) {
    TempDir dir;
    rar4::WriteFile(dir / "a.rar", rar4::WriteArchive({{"a.txt", "a"}}));
    TRecorder rec;
    rec.Volumes = {dir / "a.rar"};
    TUnrarArchive a;
    TUnrarEntry entry;
    EXPECT_EQ(a.ReadHeader(entry), TUnrarError::BadState);
    ASSERT_EQ(a.Open(rec.Volumes[0], &rec), TUnrarError::None);
    EXPECT_EQ(a.ProcessFile(TUnrarOperation::Extract, dir / "dest"), TUnrarError::BadState);
    ASSERT_EQ(a.ReadHeader(entry), TUnrarError::None);
    ASSERT_EQ(a.ProcessFile(TUnrarOperation::Skip, dir / "dest"), TUnrarError::None);
    EXPECT_EQ(a.ReadHeader(entry), TUnrarError::EndArchive);
    EXPECT_FALSE(fs::exists(dir / "dest"));
}

} // namespace
