#include "uGlobalFunc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "Platform/Base/DateTime.h"
#include "Platform/Base/Text.h"
#include "QXEncrypt.h"
#include "uNetWorkConfig.h"
#include "uSysInfo.h"

namespace {

// ---------------------------------------------------------------- DES

// Cipher texts computed with an independent DES-CBC implementation (the
// OpenSSL command line, PKCS#5 padding) under the default key and IV.
struct TDesVector {
    std::string Plain;
    std::string Cipher;
};

const TDesVector DefaultKeyVectors[] = {
    {"", "052C8A6238826B11"},
    {"12345678", "9BFC55B55F36E516F9F6C56F182F1AFC"},
    {"username=abc&password=xyz&gameid=42",
     "1CBCAF3F805D289D90E78F050B8E4423B76DE3D6CD35ED029A5417791E69290C6D5636A19C16416E"},
    {"中文", "2383B3E1142FB77A"},
};

constexpr TDESBlock OtherKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr TDESBlock OtherIV = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};
const TDesVector OtherKeyVector = {"any carnal pleas", "9001DACDCCEAE2E2A43E46DE2A50AD76DCA025F83C146CD6"};

TEST(DesTextEncryption, MatchesReferenceCipherTexts) {
    for (const TDesVector& v : DefaultKeyVectors) {
        SCOPED_TRACE(v.Plain);
        EXPECT_EQ(EncryptStrDES(v.Plain, DefaultTextEncryptionIV, DefaultTextEncryptionKey), v.Cipher);
        EXPECT_EQ(DecryptStrDES(v.Cipher, DefaultTextEncryptionIV, DefaultTextEncryptionKey), v.Plain);
        EXPECT_EQ(
            DecryptStrDES(Platform::LowerCase(v.Cipher), DefaultTextEncryptionIV, DefaultTextEncryptionKey),
            v.Plain);
    }
    EXPECT_EQ(EncryptStrDES(OtherKeyVector.Plain, OtherIV, OtherKey), OtherKeyVector.Cipher);
    EXPECT_EQ(DecryptStrDES(OtherKeyVector.Cipher, OtherIV, OtherKey), OtherKeyVector.Plain);
}

TEST(DesTextEncryption, LengthGrowsByOneToEightPaddingBytes) {
    EXPECT_EQ(EncryptStrDES("", DefaultTextEncryptionIV, DefaultTextEncryptionKey).size(), 16u);
    EXPECT_EQ(EncryptStrDES("1234567", DefaultTextEncryptionIV, DefaultTextEncryptionKey).size(), 16u);
    EXPECT_EQ(EncryptStrDES("12345678", DefaultTextEncryptionIV, DefaultTextEncryptionKey).size(), 32u);
}

TEST(DesTextEncryption, TextEndsAtItsFirstZeroByte) {
    const std::string withZero("12345678\0tail", 13);
    EXPECT_EQ(EncryptStrDES(withZero, DefaultTextEncryptionIV, DefaultTextEncryptionKey),
              DefaultKeyVectors[1].Cipher);
}

TEST(DesTextEncryption, DecryptRejectsBadInput) {
    // Single blocks enciphered without padding by the reference implementation,
    // each ending in the byte named.
    const struct {
        const char* Hex;
        std::string Expected;
    } cases[] = {
        {"303BE81C670F8F4E", ""}, // last byte 0
        {"B6A9710B25BF34AB", ""}, // last byte 9
        {"AAB1482F533F0BBF", ""}, // last byte 8: a block of padding only
        {"7FBDFFCFF1FE958C", std::string("\x01\x02\x03\x04\x05\x06\x07")}, // last byte 1
        {"", ""},
        {"303BE81C670F8F", ""},   // not a whole block
        {"303BE81C670F8F4", ""},  // odd number of digits
        {"303BE81C670F8FZZ", ""}, // not hexadecimal
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Hex);
        EXPECT_EQ(DecryptStrDES(c.Hex, DefaultTextEncryptionIV, DefaultTextEncryptionKey), c.Expected);
    }
}

TEST(DesTextEncryption, Utf8FixedUsesTheConfiguredKey) {
    EXPECT_EQ(GetTextEncryptionKey(), DefaultTextEncryptionKey);
    EXPECT_EQ(GetTextEncryptionIV(), DefaultTextEncryptionIV);
    EXPECT_EQ(EncryptUtf8Fixed("中文"), DefaultKeyVectors[3].Cipher);

    SetTextEncryptionKey(OtherKey, OtherIV);
    EXPECT_EQ(GetTextEncryptionKey(), OtherKey);
    EXPECT_EQ(GetTextEncryptionIV(), OtherIV);
    EXPECT_EQ(EncryptUtf8Fixed(OtherKeyVector.Plain), OtherKeyVector.Cipher);
    SetTextEncryptionKey(DefaultTextEncryptionKey, DefaultTextEncryptionIV);
    EXPECT_EQ(EncryptUtf8Fixed("中文"), DefaultKeyVectors[3].Cipher);
}

// ---------------------------------------------------------------- hexadecimal

TEST(HexTexts, ConvertBothWays) {
    EXPECT_EQ(StrToHex(std::string("\x00\x01\xAB\xff", 4)), "0001ABFF");
    EXPECT_EQ(StrToHex(""), "");
    EXPECT_EQ(HexToStr("0001ABff"), std::string("\x00\x01\xAB\xFF", 4));
    for (const char* bad : {"ABC", "0G", "  ", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(HexToStr(bad), "");
    }
}

TEST(CheckedHex, DecodesAFixedText) {
    // CRC-16 (little-endian) of the scrambled bytes, then the 32-character
    // text XORed with the scrambler key, worked out by hand from the scheme.
    EXPECT_EQ(DecodeCheckedHex("B3D97718084BD6B0BFE6F70896C732086D737718084BD6B0BFE6F70896C732086D73"),
              "0123456789abcdef0123456789abcdef");
}

TEST(CheckedHex, EncodesTheFixedText) {
    EXPECT_EQ(EncodeCheckedHex("0123456789abcdef0123456789abcdef"),
              "B3D97718084BD6B0BFE6F70896C732086D737718084BD6B0BFE6F70896C732086D73");
    EXPECT_EQ(EncodeCheckedHex(""), "");
}

TEST(CheckedHex, RoundTripAndFailures) {
    std::string plain = "5f4dcc3b5aa765d61d8327deb882cf99";
    std::string scrambled = plain;
    uint16_t crc = EncodeBuf(scrambled.data(), static_cast<int32_t>(scrambled.size()));
    std::string checked = std::string{static_cast<char>(crc & 0xFF), static_cast<char>(crc >> 8)} + scrambled;
    std::string hex = StrToHex(checked);
    EXPECT_EQ(DecodeCheckedHex(hex), plain);

    std::string tampered = hex;
    tampered[10] = tampered[10] == '0' ? '1' : '0';
    EXPECT_EQ(DecodeCheckedHex(tampered), "");
    std::string wrongCrc = hex;
    wrongCrc[0] = wrongCrc[0] == '0' ? '1' : '0';
    EXPECT_EQ(DecodeCheckedHex(wrongCrc), "");
    EXPECT_EQ(DecodeCheckedHex(hex.substr(0, 4)), ""); // the CRC alone
    EXPECT_EQ(DecodeCheckedHex(""), "");
    EXPECT_EQ(DecodeCheckedHex(hex + "X"), "");
}

// ---------------------------------------------------------------- Base64

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(Base64Encode(plain), text);
        EXPECT_EQ(Base64Decode(text), plain);
    }
    const std::string binary("\x00\xFF\xFE\x80\x7F", 5);
    EXPECT_EQ(Base64Encode(binary), "AP/+gH8=");
    EXPECT_EQ(Base64Decode("AP/+gH8="), binary);
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
}

TEST(Base64, MalformedTextGivesNothing) {
    for (const char* bad : {"Zm9vYg", "Zm9vYg=", "Zm9v!", "Zg==Zg==", "Zm9vYh==", "Zm-_"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Base64Decode(bad), "");
    }
}

// ---------------------------------------------------------------- size and date texts

TEST(FormatSizeText, UnitsAndBoundaries) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0B"},
        {1024, "1024B"},
        {1025, "1.00K"},
        {1536, "1.50K"},
        {1048576, "1024.00K"},
        {1048577, "1.00M"},
        {1073741824, "1024.00M"},
        {1073741825, "1.00G"},
        {5905580032, "5.50G"},
    };
    for (const auto& [size, text] : cases) {
        SCOPED_TRACE(size);
        EXPECT_EQ(FormatSize(size), text);
    }
}

TEST(DateTimeText, FormatsWithDashesAndColons) {
    EXPECT_EQ(DateTimeToText(Platform::EncodeDateTime(2011, 7, 27, 8, 15, 3, 0)), "2011-07-27 08:15:03");
    EXPECT_EQ(DateTimeToText(Platform::EncodeDateTime(1999, 12, 31, 23, 59, 59, 0)), "1999-12-31 23:59:59");
}

TEST(DateTimeText, ParsesDatesWithOptionalTime) {
    const Platform::TDateTime Default = -1;
    const struct {
        const char* Text;
        Platform::TDateTime Expected;
    } cases[] = {
        {"2011-07-27 08:15:00", Platform::EncodeDateTime(2011, 7, 27, 8, 15, 0, 0)},
        {"2011-07-27", Platform::EncodeDate(2011, 7, 27)},
        {"2011-7-27 8:15", Platform::EncodeDateTime(2011, 7, 27, 8, 15, 0, 0)},
        {"  2011-07-27  23:59:59 ", Platform::EncodeDateTime(2011, 7, 27, 23, 59, 59, 0)},
        {"27/07/2011", Default},
        {"2011/07/27", Default},
        {"2011-02-30", Default},
        {"2011-07-27 24:00:00", Default},
        {"2011-07-27 08:60", Default},
        {"2011-07-27T08:15:00", Default},
        {"2011-07-27 08:15:00 x", Default},
        {"2011-07-27 08:15:", Default},
        {"2011-07-027", Default},
        {"11-07-27", Default},
        {"", Default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_NEAR(TextToDateTime(c.Text, Default), c.Expected, 1e-9);
    }
    Platform::TDateTime moment = Platform::EncodeDateTime(2020, 2, 29, 12, 34, 56, 0);
    EXPECT_NEAR(TextToDateTime(DateTimeToText(moment), Default), moment, 1e-9);
}

// ---------------------------------------------------------------- internet-café software

// Keys, values and files held in maps; names compared without regard to case.
class TFakeNetBarRegistry : public INetBarRegistry {
public:
    std::set<std::string> Keys;
    std::map<std::pair<std::string, std::string>, std::string> Values;
    std::map<std::string, std::vector<std::string>> SubKeys;
    std::set<std::string> Files;
    std::string FailingKey; // any access to it throws

    bool KeyExists(const std::string& Key) const override {
        Check(Key);
        return Keys.count(Platform::LowerCase(Key)) > 0;
    }
    bool ReadValue(const std::string& Key, const std::string& Name, std::string& Value) const override {
        Check(Key);
        auto it = Values.find({Platform::LowerCase(Key), Platform::LowerCase(Name)});
        if (it == Values.end()) return false;
        Value = it->second;
        return true;
    }
    bool ListSubKeys(const std::string& Key, std::vector<std::string>& Names) const override {
        Check(Key);
        auto it = SubKeys.find(Platform::LowerCase(Key));
        if (it == SubKeys.end()) return false;
        Names = it->second;
        return true;
    }
    bool FileExists(const std::string& Path) const override {
        return Files.count(Platform::LowerCase(Path)) > 0;
    }

    void AddKey(const std::string& Key) { Keys.insert(Platform::LowerCase(Key)); }
    void AddValue(const std::string& Key, const std::string& Name, const std::string& Value) {
        Values[{Platform::LowerCase(Key), Platform::LowerCase(Name)}] = Value;
    }
    void AddFile(const std::string& Path) { Files.insert(Platform::LowerCase(Path)); }
    void AddProgram(const std::string& SubKey, const std::string& DisplayName) {
        SubKeys[Platform::LowerCase(Uninstall)].push_back(SubKey);
        if (!DisplayName.empty()) AddValue(Uninstall + "\\" + SubKey, "DisplayName", DisplayName);
    }

    const std::string Run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    const std::string Uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

private:
    void Check(const std::string& Key) const {
        if (!FailingKey.empty() && Platform::SameText(Key, FailingKey))
            throw std::runtime_error("access denied");
    }
};

TEST(NetBarSoftware, DecisionOrder) {
    using Setup = void (*)(TFakeNetBarRegistry&);
    const struct {
        const char* Name;
        Setup Prepare;
        int Expected;
    } cases[] = {
        {"nothing", [](TFakeNetBarRegistry&) {}, -1},
        {"a key below software",
         [](TFakeNetBarRegistry& r) {
             r.AddKey("software");
             r.AddKey("SOFTWARE\\Sicent\\wx2004Clt");
         },
         1},
        {"keys decide in table order",
         [](TFakeNetBarRegistry& r) {
             r.AddKey("software");
             r.AddKey("software\\Richtech");
             r.AddKey("software\\MpSoft\\smenu");
         },
         2},
        {"keys only count when software opens",
         [](TFakeNetBarRegistry& r) { r.AddKey("software\\Richtech"); }, -1},
        {"a key beats a value",
         [](TFakeNetBarRegistry& r) {
             r.AddKey("software");
             r.AddKey("software\\EYOOCLIENTSTATUS");
             r.AddValue(r.Run, "wxClient", "C:\\Net\\clsmn.exe");
             r.AddFile("C:\\Net\\clsmn.exe");
         },
         11},
        {"install folder holding the program",
         [](TFakeNetBarRegistry& r) {
             r.AddValue("Software\\Hintsoft\\PubwinClient", "InstallDir", "C:\\Pubwin");
             r.AddFile("C:\\Pubwin\\PubwinClient.exe");
         },
         0},
        {"install folder with its backslash",
         [](TFakeNetBarRegistry& r) {
             r.AddValue("SOFTWARE\\SyncExpertNetBar", "ClientDir", "D:\\SE\\");
             r.AddFile("D:\\SE\\SEBarClt.exe");
         },
         9},
        {"install folder without the program",
         [](TFakeNetBarRegistry& r) {
             r.AddValue("Software\\Hintsoft\\PubwinClient", "InstallDir", "C:\\Pubwin");
         },
         -1},
        {"a path that must exist",
         [](TFakeNetBarRegistry& r) {
             r.AddValue("SOFTWARE\\Hintsoft1\\XunShanPro", "XsGameList_FPath", "C:\\XS\\list.dat");
             r.AddFile("C:\\XS\\list.dat");
         },
         8},
        {"a run entry with the right file name in any case",
         [](TFakeNetBarRegistry& r) {
             r.AddValue(r.Run, "wxClient", "C:\\Net\\CLSMN.EXE");
             r.AddFile("C:\\Net\\CLSMN.EXE");
         },
         1},
        {"a run entry naming another file",
         [](TFakeNetBarRegistry& r) {
             r.AddValue(r.Run, "wxClient", "C:\\Net\\other.exe");
             r.AddFile("C:\\Net\\other.exe");
         },
         -1},
        {"the default value of a key",
         [](TFakeNetBarRegistry& r) {
             r.AddValue("Software\\MpSoft\\smenu", "", "E:\\smenu");
             r.AddFile("E:\\smenu\\smenu.exe");
             r.AddValue(r.Run, "jzu", "C:\\jz\\heiclent.exe");
             r.AddFile("C:\\jz\\heiclent.exe");
         },
         2},
        {"an entry of the logon list, quotes removed",
         [](TFakeNetBarRegistry& r) {
             r.AddValue("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", "Userinit",
                        "C:\\Windows\\system32\\userinit.exe,\"D:\\Bar\\BarClient.exe\",");
             r.AddFile("C:\\Windows\\system32\\userinit.exe");
             r.AddFile("D:\\Bar\\BarClient.exe");
         },
         3},
        {"a value named in Chinese",
         [](TFakeNetBarRegistry& r) {
             r.AddValue(r.Run, "逍遥游网络大管家客户端", "C:\\XY\\winlogon.exe");
             r.AddFile("C:\\XY\\winlogon.exe");
         },
         5},
        {"a run entry with its start switch",
         [](TFakeNetBarRegistry& r) {
             r.AddValue(r.Run, "ZGamebtClient", "C:\\GB\\gamebt.exe /boot");
             r.AddFile("C:\\GB\\gamebt.exe");
         },
         10},
        {"display names in the order of the programs",
         [](TFakeNetBarRegistry& r) {
             r.AddProgram("{A}", "Some Tool");
             r.AddProgram("{B}", "");
             r.AddProgram("{C}", "天下网吧Qmenu 2.0");
             r.AddProgram("{D}", "迅闪 2009");
         },
         13},
        {"within one display name in the order of the marks",
         [](TFakeNetBarRegistry& r) { r.AddProgram("{A}", "锐起游戏共享精灵 EYOO2008 For EYOONET"); }, 11},
        {"a value beats a display name",
         [](TFakeNetBarRegistry& r) {
             r.AddValue("SOFTWARE\\Goyoo\\i8desk", "InstCPath", "C:\\i8");
             r.AddFile("C:\\i8\\BarOnline.exe");
             r.AddProgram("{A}", "迅闪");
         },
         7},
        {"a failing read ends the search",
         [](TFakeNetBarRegistry& r) {
             r.FailingKey = r.Run;
             r.AddValue("SOFTWARE\\Goyoo\\i8desk", "InstCPath", "C:\\i8");
             r.AddFile("C:\\i8\\BarOnline.exe");
             r.AddProgram("{A}", "迅闪");
         },
         -1},
        {"a failing program list ends the search",
         [](TFakeNetBarRegistry& r) {
             r.AddProgram("{A}", "迅闪");
             r.FailingKey = r.Uninstall + "\\{A}";
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeNetBarRegistry registry;
        c.Prepare(registry);
        EXPECT_EQ(DetectNetBarSoftware(registry), c.Expected);
    }
}

TEST(NetBarSoftware, ThisSystemHasNone) {
    EXPECT_EQ(DetectNetBarSoftware(), NetBarNone);
}

// ---------------------------------------------------------------- machine string

class TFixedMachineFacts : public IMachineFactsProvider {
public:
    bool HaveCpu = true;
    TCpuIdRegisters Cpu{0x000906EA, 0x00100800, 0x7FFAFBFF, 0xBFEBFBFF};
    std::string StorageSerial; // raw; none when empty

    bool CpuIdLeaf1(TCpuIdRegisters& Registers) override {
        Registers = Cpu;
        return HaveCpu;
    }
    bool IsUserAdmin() override { return false; }
    std::vector<std::string> PhysicalDrives() override { return {"sda"}; }
    bool AtaIdentify(const std::string&, TAtaIdentifyData&) override { return false; }
    bool StorageSerialNumber(const std::string&, std::string& Raw) override {
        Raw = StorageSerial;
        return !StorageSerial.empty();
    }
    bool AtaPassThroughIdentify(const std::string&, TAtaIdentifyData&) override { return false; }
    bool ProcessorPowerInfo(TProcessorPowerInformation&) override { return false; }
};

class TFixedAdapters : public INetworkAdapterProvider {
public:
    std::vector<TNetInterfaceFacts> Interfaces;
    std::vector<TNetInterfaceFacts> ReadInterfaces() override { return Interfaces; }
};

TNetInterfaceFacts Interface(const std::string& Driver, TMacAddress Mac) {
    TNetInterfaceFacts f;
    f.Name = "eth0";
    f.Driver = Driver;
    f.HardwareType = EthernetHardwareType;
    f.HasDevice = true;
    f.OperState = "up";
    f.Mac = Mac;
    return f;
}

class MachineStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetMachineFactsProvider(&Facts);
        SetNetworkAdapterProvider(&Adapters);
    }
    void TearDown() override {
        SetMachineFactsProvider(nullptr);
        SetNetworkAdapterProvider(nullptr);
    }
    TFixedMachineFacts Facts;
    TFixedAdapters Adapters;
};

TEST_F(MachineStringTest, JoinsMacCpuIdSerialAndSuffix) {
    Adapters.Interfaces = {Interface("e1000e", {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e})};
    Facts.StorageSerial = "  WD-WCAV12345  "; // trimmed and pair-swapped by the storage-property rules
    EXPECT_EQ(GetMachineString(), "001A2B3C4D5E000906ea-00100800-7ffafbff-bfebfbffDWW-AC1V3254Lodra");
}

TEST_F(MachineStringTest, WithoutAdapterStartsWithTheCpuId) {
    EXPECT_EQ(GetMachineString(), "000906ea-00100800-7ffafbff-bfebfbffLodra");
}

TEST_F(MachineStringTest, LeavesOutAVirtualMachinesAdapter) {
    Adapters.Interfaces = {Interface("VMware Virtual Ethernet Adapter", {1, 2, 3, 4, 5, 6})};
    EXPECT_EQ(GetMachineString(), "000906ea-00100800-7ffafbff-bfebfbffLodra");
}

TEST_F(MachineStringTest, LeavesOutMissingAndNullCpuIds) {
    Facts.Cpu = {0, 0, 0, 0};
    Facts.StorageSerial = "3132333435363738"; // hexadecimal for "12345678"
    EXPECT_EQ(GetMachineString(), "21436587Lodra");
    Facts.HaveCpu = false;
    Facts.StorageSerial.clear();
    EXPECT_EQ(GetMachineString(), "Lodra");
}

} // namespace
