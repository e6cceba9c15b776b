// The skin manager on small skins built in a temporary folder: folder and
// zip packages, their headers, element lookup, the key readers, images from
// the current and the default skin, and the skin-changed broadcast to forms,
// controls and other components; and the skinned controls after a full
// change to a skin that has no element for them.
#include "uPexSkins.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QWidget>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Vcl/WinApi.h"
#include "support/TempDir.h"
#include "support/VclTestApp.h"
#include "support/ZipWriter.h"
#include "uPexButton.h"
#include "uPexComboBox.h"
#include "uPexControls.h"
#include "uPexGraphic.h"
#include "uPexHead.h"
#include "uPexPageNavigator.h"
#include "uPexPanel.h"
#include "uPexScrollBar.h"
#include "uPexTreeList.h"
#include "uQXLog.h"

using namespace Platform;

// Fontconfig keeps part of the configuration it parses when Qt first loads
// the font list; that is the system library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

namespace fs = std::filesystem;
using testsupport::Package;
using testsupport::Stored;
using testsupport::TempDir;
using TFiles = std::map<std::string, std::string>;

constexpr ARGB kRed = 0xFFFF0000;
constexpr ARGB kGreen = 0xFF00FF00;
constexpr ARGB kBlue = 0xFF0000FF;

std::string Png(int Width, int Height, ARGB Colour) {
    QImage image(Width, Height, QImage::Format_ARGB32);
    image.fill(QColor::fromRgba(Colour));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

void WriteFile(const std::string& Path, const std::string& Bytes) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream(Path, std::ios::binary) << Bytes;
}

std::string Definition(int SkinID, const std::string& Body, const std::string& RootAttrs = "") {
    return "<skin version=\"1\" SkinID=\"" + std::to_string(SkinID) + "\"" + RootAttrs + ">" + Body +
           "</skin>";
}

std::string FolderSkin(const TempDir& Tmp, const std::string& Name, const std::string& Xml,
                       const TFiles& Files = {}) {
    const std::string dir = Tmp / Name;
    WriteFile(dir + "/SkinResDef.xml", Xml);
    for (const auto& [file, bytes] : Files)
        WriteFile(dir + "/" + file, bytes);
    return dir;
}

std::string ZipSkin(const TempDir& Tmp, const std::string& Name, const std::string& Xml,
                    const TFiles& Files = {}) {
    std::vector<testsupport::TEntrySpec> entries{Stored("SkinResDef.xml", Xml)};
    for (const auto& [file, bytes] : Files)
        entries.push_back(Stored(file, bytes));
    const std::string path = Tmp / Name;
    WriteFile(path, Package(entries));
    return path;
}

ARGB PixelOf(const TGPImage* Image) {
    ARGB c = 0;
    EXPECT_EQ(Image->GetPixel(0, 0, c), Ok);
    return c;
}

std::string TagOf(const std::unique_ptr<TSkinItem>& Item) {
    std::string tag;
    if (Item) Item->GetString("Tag", tag);
    return Item ? tag : "<none>";
}

class TTestPanel : public TWinControl {
public:
    using TWinControl::TWinControl;
};
class TTestButton : public TControl {
public:
    using TControl::TControl;
};
class TTestLabel : public TControl {
public:
    using TControl::TControl;
};

// A non-visual component that takes messages by number.
class TProbeComponent : public TComponent, public TMessageTarget {
public:
    explicit TProbeComponent(TComponent* AOwner, std::function<void(TMessage&)> OnSkin = {})
        : TComponent(AOwner) {
        if (OnSkin) SetMessageHandler(PM_SKINCHANGED, std::move(OnSkin));
    }
};

// What one component saw of a broadcast.
struct TSeen {
    std::string Who;
    WPARAM WParam;
    LPARAM LParam;
    bool Changing;
    friend bool operator==(const TSeen&, const TSeen&) = default;
};

template <class T> T* Named(TComponent* Owner, const std::string& Name, TWinControl* Parent = nullptr) {
    auto* c = new T(Owner);
    c->SetName(Name);
    if constexpr (std::is_base_of_v<TControl, T>)
        if (Parent) c->SetParent(Parent);
    return c;
}

// ---- headers ----------------------------------------------------------------------------

TEST(SkinHeaderTest, RootTagRules) {
    // The root tag padded so that its ">" is the last of the first 2048 bytes, or the first after them.
    const std::string opening = "<skin version=\"1\" SkinID=\"3\" p=\"";
    const std::string fits = opening + std::string(SkinHeaderScanLimit - opening.size() - 2, 'x') + "\">";
    const std::string tooLong = opening + std::string(SkinHeaderScanLimit - opening.size() - 1, 'x') + "\">";
    ASSERT_EQ(fits.size(), static_cast<size_t>(SkinHeaderScanLimit));
    const struct {
        std::string Text;
        bool Ok;
        int SkinID;
    } cases[] = {
        {"<skin version=\"1\" SkinID=\"7\"><Lodra/></skin>", true, 7},
        {"<Skin VERSION=\"1\" skinid=\"$10\">", true, 16},
        {"<skin version=\"1\" SkinID=\"-2\"/>", true, -2},
        {"<?xml version=\"1.0\" encoding=\"gbk\"?>\r\n<!-- a skin -->\r\n<skin version=\"1\" SkinID=\"5\">",
         true, 5},
        {"\xEF\xBB\xBF<skin version=\"1\" SkinID=\"6\">", true, 6},
        {fits + "</skin>", true, 3},
        {tooLong + "</skin>", false, 0},
        {"<skin version=\"1.0\" SkinID=\"7\">", false, 7},
        {"<skin version=\" 1\" SkinID=\"7\">", false, 7},
        {"<skin SkinID=\"7\">", false, 7},
        {"<skin version=\"1\" SkinID=\"0\">", false, 0},
        {"<skin version=\"1\">", false, 0},
        {"<skins version=\"1\" SkinID=\"7\">", false, 7},
        {"<skin version=\"1\" SkinID=\"7\"", false, 0},
        {"<definition version=\"1\" SkinID=\"7\">", false, 0},
        {"<s>", false, 0},
    };
    for (const auto& c : cases) {
        TMemoryStream stream;
        stream.WriteBuffer(c.Text.data(), static_cast<int64_t>(c.Text.size()));
        stream.SetPosition(0);
        std::unique_ptr<TNativeXml> xml;
        int id = -99;
        EXPECT_EQ(ReadSkinHeader(stream, xml, id), c.Ok) << c.Text.substr(0, 60);
        EXPECT_EQ(xml != nullptr, c.Ok) << c.Text.substr(0, 60);
        EXPECT_EQ(id, c.SkinID) << c.Text.substr(0, 60);
    }
}

// ---- packages -------------------------------------------------------------------------------

class SkinTest : public ::testing::Test {
protected:
    // A default folder skin (SkinID 1) with a few elements and images.
    std::string DefaultSkin(const std::string& Body = "", const TFiles& Files = {}) {
        TFiles files{{"btn.png", Png(2, 2, kRed)}, {"img/deep.png", Png(1, 1, kGreen)}};
        files.insert(Files.begin(), Files.end());
        return FolderSkin(tmp, "SkinRes", Definition(1, Body), files);
    }

    TempDir tmp;
    std::unique_ptr<TSkinManager> manager = std::make_unique<TSkinManager>();
};

TEST_F(SkinTest, FolderAndZipPackagesAreAddedOnceBySkinID) {
    const std::string folder =
        FolderSkin(tmp, "blue", Definition(11, "", " Name=\"Blue &amp; Grey\" Author=\"\xC6\xA4\xB7\xF4\""),
                   {{"Preview.jpg", Png(4, 3, kBlue)}});
    const std::string zip =
        ZipSkin(tmp, "green.zip", Definition(12, ""), {{"PREVIEW.JPG", Png(2, 2, kGreen)}});
    const std::string sameIdElsewhere = ZipSkin(tmp, "other.zip", Definition(11, ""));

    EXPECT_EQ(manager->AddSkin(folder), 11);
    EXPECT_EQ(manager->AddSkin(folder + "/"), 11);
    EXPECT_EQ(manager->AddSkin(zip), 12);
    EXPECT_EQ(manager->AddSkin(zip), 12);
    EXPECT_EQ(manager->AddSkin(sameIdElsewhere), 11);

    TSkin* blue = manager->FindSkin(11);
    ASSERT_NE(blue, nullptr);
    EXPECT_NE(dynamic_cast<TFolderSkin*>(blue), nullptr);
    EXPECT_EQ(blue->GetPath(), folder + "/");
    ASSERT_NE(blue->GetPreview(), nullptr);
    EXPECT_EQ(blue->GetPreview()->GetWidth(), 4u);
    // Root attributes become the skin's properties, entities resolved and
    // 8-bit (GBK) text read as such.
    const std::vector<TKeyValue>& props = blue->Properties();
    ASSERT_EQ(props.size(), 4u);
    EXPECT_EQ(props[2].Key, "Name");
    EXPECT_EQ(props[2].Value, "Blue & Grey");
    EXPECT_EQ(props[3].Value, "皮肤");

    TSkin* green = manager->FindSkin(12);
    ASSERT_NE(dynamic_cast<TZipSkin*>(green), nullptr);
    EXPECT_EQ(green->GetPath(), zip);
    ASSERT_NE(green->GetPreview(), nullptr);
    EXPECT_EQ(manager->FindSkin(13), nullptr);
}

TEST_F(SkinTest, DamagedOrMissingPackagesGiveNoSkinAndNeverRaise) {
    const std::string goodXml = Definition(20, "<Lodra/>");
    std::string truncated = Package({Stored("SkinResDef.xml", goodXml)});
    truncated.resize(40);
    testsupport::TEntrySpec badCrc = testsupport::Deflated("SkinResDef.xml", goodXml);
    badCrc.Crc ^= 1;
    WriteFile(tmp / "empty/readme.txt", "no definition here");

    const std::string cases[] = {
        tmp / "missing",
        tmp / "missing.zip",
        tmp / "empty",
        ZipSkin(tmp, "bad-xml.zip", "<skin version=\"1\" SkinID=\"21\"><Lodra><frmMain></Lodra></skin>"),
        FolderSkin(tmp, "bad-xml", "<skin version=\"1\" SkinID=\"22\"><Lodra attr=novalue/></skin>"),
        FolderSkin(tmp, "old-version", "<skin version=\"2\" SkinID=\"23\"/>"),
        FolderSkin(tmp, "no-id", "<skin version=\"1\"/>"),
        [&] {
            WriteFile(tmp / "garbage.zip", "this is not a zip file at all");
            return tmp / "garbage.zip";
        }(),
        [&] {
            WriteFile(tmp / "truncated.zip", truncated);
            return tmp / "truncated.zip";
        }(),
        [&] {
            WriteFile(tmp / "badcrc.zip", Package({badCrc}));
            return tmp / "badcrc.zip";
        }(),
        [&] {
            WriteFile(tmp / "no-definition.zip", Package({Stored("btn.png", Png(1, 1, kRed))}));
            return tmp / "no-definition.zip";
        }(),
    };
    for (const std::string& path : cases) {
        int id = -1;
        EXPECT_NO_THROW(id = manager->AddSkin(path)) << path;
        EXPECT_EQ(id, 0) << path;
    }

    // A damaged default skin leaves the manager without a current skin, for
    // the application to see; selecting and looking up do no harm.
    manager->SetDefaultSkin("Lodra", cases[3]);
    EXPECT_EQ(manager->GetCurrentSkin(), nullptr);
    EXPECT_EQ(manager->State(), TSkinManager::smNew);
    EXPECT_NO_THROW(manager->SelectSkin(0, 0, 0, false, true));
    EXPECT_NO_THROW(manager->SelectSkin(21, 0, 0, false, true));
    TComponent probe(nullptr);
    EXPECT_THROW(manager->FindSkinItem(&probe, "Frame"), EAssertionFailed);
}

TEST_F(SkinTest, SetDefaultSkinOnceAndFolderFilesMatchedWithoutRegardToCase) {
    // Written for a case-blind file system: another case for the definition and the images.
    const std::string dir = tmp / "Upper";
    WriteFile(dir + "/SKINRESDEF.XML", Definition(4, "<Lodra/>"));
    WriteFile(dir + "/Images/Btn.PNG", Png(3, 1, kBlue));
    manager->SetDefaultSkin("Lodra", dir);
    ASSERT_NE(manager->GetCurrentSkin(), nullptr);
    EXPECT_EQ(manager->DefaultSkinID(), 4);
    EXPECT_EQ(manager->State(), TSkinManager::smReady);
    TGPImage* image = manager->GetImage("images\\btn.png", true);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), 3u);
    // Names never lead out of the package.
    WriteFile(tmp / "outside.png", Png(1, 1, kRed));
    EXPECT_EQ(manager->GetImage("..\\outside.png", true), nullptr);
    EXPECT_EQ(manager->GetImage("Images/../../outside.png", true), nullptr);

    EXPECT_THROW(manager->SetDefaultSkin("Lodra", dir), EAssertionFailed);
}

// ---- element lookup ----------------------------------------------------------------------

const char* const kLookupBody = R"(
  <Common>
    <TTestButton Tag="common button"/>
    <Frame Tag="common frame"/>
  </Common>
  <LODRA>
    <frmmain Tag="form">
      <pnlTop Tag="top" RedirectTo="Lodra\Shared">
        <btnOk Tag="ok"/>
        <btnOk Tag="second ok"/>
        <TTestButton Tag="by class"/>
      </pnlTop>
      <pnlSide RedirectTo="Common/Frame" Tag="side"/>
      <pnlLost RedirectTo="Lodra\Nowhere" Tag="lost"/>
      <ilIcons Tag="icons"/>
    </frmmain>
    <Shared Tag="shared panel">
      <lblShared Tag="shared label"/>
    </Shared>
  </LODRA>
  <DaZarEvid><frmMain Tag="player form"/></DaZarEvid>
)";

TEST_F(SkinTest, ElementsFollowNamesClassNamesRedirectsAndTheCommonSection) {
    manager->SetDefaultSkin("Lodra", DefaultSkin(kLookupBody));
    TComponent owner(nullptr);
    auto* form = Named<TForm>(&owner, "frmMain");
    auto* top = Named<TTestPanel>(&owner, "pnlTop", form);
    auto* side = Named<TTestPanel>(&owner, "pnlSide", form);
    auto* lost = Named<TTestPanel>(&owner, "pnlLost", form);
    auto* ok = Named<TTestButton>(&owner, "btnOk", top);
    auto* other = Named<TTestButton>(&owner, "btnOther", top);
    auto* shared = Named<TTestLabel>(&owner, "lblShared", top);
    auto* nowhere = Named<TTestButton>(&owner, "btnNowhere", form);
    auto* unnamed = Named<TTestButton>(&owner, "", top);
    auto* label = Named<TTestLabel>(&owner, "lblNothing", form);
    auto* icons = Named<TProbeComponent>(form, "ilIcons");         // owned by the form
    auto* orphanIcons = Named<TProbeComponent>(&owner, "ilIcons"); // owned by no control

    const struct {
        TComponent* Control;
        std::string CommonName;
        std::string Tag;
    } cases[] = {
        {form, "", "form"},
        {top, "", "shared panel"}, // the found element's RedirectTo replaces it
        {side, "", "common frame"},
        {lost, "", "lost"}, // a path that does not resolve changes nothing
        {ok, "", "ok"},     // the first of two elements of one name
        {other, "", "by class"},
        {shared, "", "shared label"}, // a miss looks under the parent's RedirectTo target
        {nowhere, "", "common button"},
        {nowhere, "Frame", "common frame"},
        {unnamed, "", "common button"}, // no Name: always the common element
        {unnamed, "Frame", "common frame"},
        {label, "", "<none>"},
        {icons, "", "icons"}, // a non-visual component under its owner's element
        {orphanIcons, "", "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TagOf(manager->FindSkinItem(c.Control, c.CommonName)), c.Tag)
            << c.Control->Name() << "/" << c.CommonName;

    EXPECT_EQ(TagOf(manager->FindCommonSkinItem("frame")), "common frame");
    EXPECT_EQ(TagOf(manager->FindCommonSkinItem("")), "<none>");
    // While the default skin is current there is no default element.
    EXPECT_FALSE(manager->FindSkinItem(ok, "")->DefaultElement());
}

TEST_F(SkinTest, AnotherSkinFallsBackToTheDefaultSkinsElementByName) {
    manager->SetDefaultSkin("Lodra", DefaultSkin(R"(<Common><Frame Back="$FF000001" Extra="1"/></Common>
        <Lodra><frmMain><btnOk Color="$FF0000FF" Image="btn.png"><Item Name="a" Value="9"/><Item Name="c" Value="3"/></btnOk>
        <TTestButton Color="1"/></frmMain></Lodra>)"));
    const int other = manager->AddSkin(ZipSkin(tmp, "other.zip", Definition(2, R"(
        <Common><Frame Back="$FF000002"/></Common>
        <Lodra><frmMain><btnOk Size="5"><Item Name="a" Value="1"/><item name="A" value="2"/><Item Name="b"/></btnOk>
        <TTestButton Tag="class only here"/></frmMain></Lodra>)")));
    ASSERT_EQ(other, 2);
    manager->SelectSkin(other, 0, 0, false, false);

    TComponent owner(nullptr);
    auto* form = Named<TForm>(&owner, "frmMain");
    auto* ok = Named<TTestButton>(&owner, "btnOk", form);
    auto* byClass = Named<TTestButton>(&owner, "btnNew", form);

    const std::unique_ptr<TSkinItem> item = manager->FindSkinItem(ok, "");
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->DefaultElement());
    int size = 0;
    ARGB colour = 0;
    EXPECT_TRUE(item->GetInteger("size", size));
    EXPECT_EQ(size, 5);
    // Plain keys come from the current skin only; a key it leaves out is missing.
    EXPECT_FALSE(item->GetColor("Color", colour));
    std::vector<TKeyValue> values;
    item->GetKeyValues("Item", "Name", "Value", values);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].Key, "a");
    EXPECT_EQ(values[0].Value, "2");
    EXPECT_EQ(values[1].Key, "c");
    EXPECT_EQ(values[1].Value, "3");
    // The image named only in the default element comes from the default package.
    TGPImage* image = nullptr;
    EXPECT_TRUE(item->GetImage("Image", image, true));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(PixelOf(image), kRed);

    // The default skin is searched by names only, never by class name.
    const std::unique_ptr<TSkinItem> classItem = manager->FindSkinItem(byClass, "");
    EXPECT_EQ(TagOf(classItem), "class only here");
    EXPECT_FALSE(classItem->DefaultElement());

    const std::unique_ptr<TSkinItem> common = manager->FindCommonSkinItem("Frame");
    EXPECT_TRUE(common->GetColor("Back", colour));
    EXPECT_EQ(colour, 0xFF000002u);
    EXPECT_TRUE(common->DefaultElement());
    EXPECT_FALSE(common->GetColor("Extra", colour));
}

// ---- readers -------------------------------------------------------------------------------

TEST_F(SkinTest, ReadersParseTheirTextForms) {
    manager->SetDefaultSkin("Lodra", DefaultSkin(R"(<Common><Keys
        r1="1,2,3,4" r2=" 5 , 6 ,7,  8 " r3="1,2,3" r4="1,2,3,4,5" r5="a,2,3,4"
        c1="$FF102030" c2="-16777216" c3="255" c4="4294967295" c5="red" c6="$80ff00ff"
        b1="1" b2="0" b3="true" b4="-1"
        i1="42" i2="$10" i3="abc" i4="-7"
        a1="Left, BOTTOM" a2="topright" a3="" a4="none"
        s1="&lt;a &amp; b&gt;" cs="1, 2,$FF000003"/></Common>)"));
    const std::unique_ptr<TSkinItem> item = manager->FindCommonSkinItem("keys");
    ASSERT_NE(item, nullptr);

    const struct {
        const char* Key;
        bool Ok;
        TRect Value;
    } rects[] = {
        {"r1", true, TRect(1, 2, 3, 4)}, {"r2", true, TRect(5, 6, 7, 8)}, {"r3", false, TRect()},
        {"r4", false, TRect()},          {"r5", true, TRect(0, 2, 3, 4)}, {"missing", false, TRect()},
    };
    for (const auto& c : rects) {
        TRect r(9, 9, 9, 9);
        EXPECT_EQ(item->GetRect(c.Key, r), c.Ok) << c.Key;
        EXPECT_EQ(r, c.Value) << c.Key;
    }

    const struct {
        const char* Key;
        bool Ok;
        ARGB Value;
    } colours[] = {
        {"c1", true, 0xFF102030}, {"c2", true, 0xFF000000}, {"c3", true, 255},     {"c4", true, 0},
        {"c5", true, 0},          {"c6", true, 0x80FF00FF}, {"missing", false, 0},
    };
    for (const auto& c : colours) {
        ARGB v = 7;
        EXPECT_EQ(item->GetColor(c.Key, v), c.Ok) << c.Key;
        EXPECT_EQ(v, c.Value) << c.Key;
    }

    const struct {
        const char* Key;
        bool Ok;
        bool Value;
    } bools[] = {{"b1", true, true},
                 {"b2", true, false},
                 {"b3", true, false},
                 {"b4", true, true},
                 {"missing", false, false}};
    for (const auto& c : bools) {
        bool v = true;
        EXPECT_EQ(item->GetBool(c.Key, v), c.Ok) << c.Key;
        EXPECT_EQ(v, c.Value) << c.Key;
    }

    const struct {
        const char* Key;
        bool Ok;
        int Value;
    } ints[] = {
        {"i1", true, 42}, {"i2", true, 16}, {"i3", true, 0}, {"i4", true, -7}, {"missing", false, -1}};
    for (const auto& c : ints) {
        int v = 99;
        EXPECT_EQ(item->GetInteger(c.Key, v), c.Ok) << c.Key;
        EXPECT_EQ(v, c.Value) << c.Key;
    }

    const struct {
        const char* Key;
        bool Ok;
        TAnchors Value;
    } anchors[] = {{"a1", true, {akLeft, akBottom}},
                   {"a2", true, {akTop, akRight}},
                   {"a3", true, {}},
                   {"a4", true, {}},
                   {"missing", false, {}}};
    for (const auto& c : anchors) {
        TAnchors v{akLeft, akTop, akRight, akBottom};
        EXPECT_EQ(item->GetAnchors(c.Key, v), c.Ok) << c.Key;
        EXPECT_EQ(v, c.Value) << c.Key;
    }

    std::string s = "old";
    EXPECT_TRUE(item->GetString("S1", s));
    EXPECT_EQ(s, "<a & b>");
    EXPECT_FALSE(item->GetString("missing", s));
    EXPECT_EQ(s, "");

    ARGB list[4] = {9, 9, 9, 9};
    EXPECT_TRUE(item->GetColors("cs", list, false, 1));
    EXPECT_EQ(list[0], 1u);
    EXPECT_EQ(list[1], 2u);
    EXPECT_EQ(list[2], 9u);
    EXPECT_TRUE(item->GetColors("cs", list, false, 3));
    EXPECT_EQ(list[2], 0xFF000003u);
    EXPECT_EQ(list[3], 9u);
    EXPECT_FALSE(item->GetColors("missing", list, false, 3));
    EXPECT_EQ(list[0], 1u);

    // With a tint, every colour is re-tinted unless the caller says not to.
    constexpr ARGB kTarget = 0x000080FF;
    manager->SelectSkin(0, 0, kTarget, true, false);
    ARGB v = 0;
    EXPECT_TRUE(item->GetColor("c1", v));
    EXPECT_EQ(v, TintColor(0xFF102030, static_cast<TColor>(kTarget), kTintPivot));
    EXPECT_TRUE(item->GetColor("c1", v, true));
    EXPECT_EQ(v, 0xFF102030u);
    EXPECT_TRUE(item->GetColors("cs", list, false, 3));
    EXPECT_EQ(list[2], TintColor(0xFF000003, static_cast<TColor>(kTarget), kTintPivot));
}

// ---- images ------------------------------------------------------------------------------------

TEST_F(SkinTest, ImagesComeFromTheCurrentSkinElseTheDefaultPackageAndAMissIsTriedAgain) {
    const std::string defaultDir = DefaultSkin("<Lodra/>", {{"Shared.png", Png(1, 1, kBlue)}});
    manager->SetDefaultSkin("Lodra", defaultDir);
    const int other = manager->AddSkin(ZipSkin(
        tmp, "other.zip", Definition(2, "<Lodra/>"),
        {{"Own.PNG", Png(1, 1, kGreen)}, {"shared.png", Png(2, 1, kGreen)}, {"notes.txt", "not an image"}}));
    manager->SelectSkin(other, 0, 0, false, false);

    TGPImage* own = manager->GetImage("own.png", false);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(PixelOf(own), kGreen);
    EXPECT_EQ(manager->GetImage("OWN.png", false), own); // one shared image
    EXPECT_EQ(manager->GetImage("shared.png", false)->GetWidth(), 2u);
    EXPECT_EQ(PixelOf(manager->GetImage("btn.png", false)), kRed);
    // Subfolders of the default package are reached through the file fallback.
    EXPECT_EQ(PixelOf(manager->GetImage("img\\deep.png", false)), kGreen);
    EXPECT_EQ(manager->GetImage("notes.txt", false), nullptr);

    EXPECT_EQ(manager->GetImage("late.png", false), nullptr);
    WriteFile(defaultDir + "/late.png", Png(1, 1, kBlue));
    TGPImage* late = manager->GetImage("late.png", false);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(PixelOf(late), kBlue);

    // The key reader: a key of the element is found even when its image does not load.
    const int third = manager->AddSkin(
        FolderSkin(tmp, "third", Definition(3, R"(<Common><Btn Image="gone.png"/></Common>)")));
    manager->SelectSkin(third, 0, 0, false, false);
    TGPImage* image = own;
    EXPECT_TRUE(manager->FindCommonSkinItem("Btn")->GetImage("Image", image));
    EXPECT_EQ(image, nullptr);
    EXPECT_FALSE(manager->FindCommonSkinItem("Btn")->GetImage("Other", image));
}

TEST_F(SkinTest, TintedCopiesAreMadeOncePerColour) {
    manager->SetDefaultSkin("Lodra", DefaultSkin("<Lodra/>"));
    manager->SelectSkin(0, 0, 0, false, true);
    TGPImage* plain = manager->GetImage("btn.png", false);
    ASSERT_NE(plain, nullptr);

    constexpr ARGB kFirst = 0x00FF8000, kSecond = 0x000000C0;
    manager->SelectSkin(0, 0, kFirst, true, false);
    EXPECT_EQ(manager->GetImage("btn.png", true), plain);
    TGPImage* tinted = manager->GetImage("btn.png", false);
    ASSERT_NE(tinted, nullptr);
    EXPECT_NE(tinted, plain);
    EXPECT_EQ(manager->GetImage("btn.png", false), tinted);
    EXPECT_EQ(PixelOf(tinted), TintColor(kRed, static_cast<TColor>(kFirst), kTintPivot));

    manager->SelectSkin(0, 0, kSecond, true, false);
    EXPECT_EQ(PixelOf(manager->GetImage("btn.png", false)),
              TintColor(kRed, static_cast<TColor>(kSecond), kTintPivot));
    EXPECT_EQ(manager->GetImage("btn.png", true), plain); // a colour change keeps the decoded images
}

// A full skin change frees every image of the manager's cache. Controls made
// under one skin and then given a skin that has no element for them keep none
// of the freed images, and paint and resize with what they hold then (under
// the sanitizer build a kept image is a use-after-free right here). The tab
// strip, whose unit cannot share a file with the tree list's, has its own
// case beside its other tests.
TEST_F(SkinTest, AFullChangeToASkinWithoutTheirElementsLeavesNoControlHoldingAFreedImage) {
    manager->SetDefaultSkin("Lodra", DefaultSkin(R"(<Common>
        <TPexHeadControl ColumnImage="cell.png" SortImage="cell.png"/>
        <TPexScrollBar BtnImage="cell.png" BackImage="cell.png" ThumbnailImage="cell.png"/>
        <TPexTreeList BackImage="cell.png" ExpandCollapseImage="cell.png" CheckImage="cell.png"/>
        <TPexPageNavigator BtnImage="cell.png" PageBack="cell.png"/>
        <TPexButton Image="cell.png"/>
        <TPexPanel Image="cell.png"/>
        <TPexComboBox BtnImage="cell.png"/>
    </Common>)",
                                                 {{"cell.png", Png(16, 8, kBlue)}}));
    TForm form(nullptr);
    form.SetName("frmControls");
    form.SetBorderStyle(bsNone);
    form.SetBounds(0, 0, 400, 300);
    auto* redirector = new TMessageRedirector(&form);
    redirector->SetAttached(&form);
    auto add = [&form](auto* Control, int X, int Y, int W, int H) {
        Control->SetParent(&form);
        Control->SetBounds(X, Y, W, H);
        return Control;
    };
    auto* head = add(new TPexHeadControl(&form), 0, 0, 200, 20);
    head->SetColumns({"名称=120", "大小=-1"});
    auto* bar = add(new TPexScrollBar(&form), 380, 0, 17, 200);
    bar->Apply(0, 100, false, 30, 20);
    auto* list = add(new TPexTreeList(&form), 0, 60, 200, 120);
    TPexTreeNode* parent = list->AddNode("父", nullptr);
    list->AddNode("子", parent);
    list->SetExpanded(parent, true);
    auto* pages = add(new TPexPageNavigator(&form), 0, 190, 300, 24);
    pages->SetPage(1, 5, 5);
    auto* button = add(new TPexButton(&form), 210, 60, 80, 24);
    auto* panel = add(new TPexPanel(&form), 210, 90, 80, 40);
    auto* combo = add(new TPexComboBox(&form), 210, 140, 100, 22);
    manager->RegisterControl(&form, true);

    const auto held = [&] {
        return std::vector<const TGPImage*>{head->ColumnImage(), head->SortImage(), bar->BtnImage(),
                                            bar->BackImage(),    bar->ThumbImage(), list->BackImage(),
                                            list->ExpandImage(), pages->BtnImage(), pages->PageBack(),
                                            button->Image(),     panel->Image(),    combo->BtnImage()};
    };
    for (const TGPImage* image : held())
        ASSERT_NE(image, nullptr) << "every control took the first skin's image";

    const int bare = manager->AddSkin(ZipSkin(tmp, "bare.zip", Definition(2, "<Lodra/>")));
    ASSERT_EQ(bare, 2);
    manager->SelectSkin(bare, 0, 0, false, false);
    for (const TGPImage* image : held())
        EXPECT_EQ(image, nullptr);

    TDC dc(form.Width(), form.Height());
    form.PaintTo(dc, 0, 0);
    form.SetBounds(0, 0, 420, 320);
    bar->SetBounds(400, 0, 17, 260);
    list->SetBounds(0, 60, 180, 100);
    TDC resized(form.Width(), form.Height());
    form.PaintTo(resized, 0, 0);
    manager->UnregisterControl(&form);
}

TEST(LoadImageFileTest, GivesNothingForWhatIsNoImage) {
    TempDir tmp;
    WriteFile(tmp / "good.png", Png(3, 2, kRed));
    WriteFile(tmp / "text.png", "not a picture");
    WriteFile(tmp / "empty.png", "");
    const auto good = LoadImageFile(tmp / "good.png");
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->GetWidth(), 3u);
    EXPECT_EQ(good->GetHeight(), 2u);
    for (const char* name : {"text.png", "empty.png", "missing.png", ""})
        EXPECT_EQ(LoadImageFile(tmp / name), nullptr) << name;
}

// ---- selecting and broadcasting --------------------------------------------------------------

class BroadcastTest : public SkinTest {
protected:
    void SetUp() override {
        manager->SetDefaultSkin("Lodra", DefaultSkin("<Lodra/>"));
        second = manager->AddSkin(ZipSkin(tmp, "second.zip", Definition(2, "<Lodra/>")));
        ASSERT_EQ(second, 2);
    }

    // Sees the skin messages that come through the control's WindowProc.
    void Watch(TControl* Control, std::function<void()> Extra = {}) {
        const TWndMethod inherited = Control->WindowProc;
        Control->WindowProc = [this, Control, inherited, Extra](TMessage& m) {
            if (m.Msg == PM_SKINCHANGED) {
                seen.push_back({Control->Name(), m.WParam, m.LParam, manager->IsChanging()});
                if (Extra) Extra();
            }
            inherited(m);
        };
    }
    TProbeComponent* Probe(TComponent* Owner, const std::string& Name, std::function<void()> Extra = {}) {
        auto* probe = new TProbeComponent(Owner, [this, Name, Extra](TMessage& m) {
            seen.push_back({Name, m.WParam, m.LParam, manager->IsChanging()});
            if (Extra) Extra();
        });
        probe->SetName(Name);
        return probe;
    }
    TSeen Seen(const std::string& Who, LPARAM LParam) const {
        return {Who, reinterpret_cast<WPARAM>(manager.get()), LParam, true};
    }

    int second = 0;
    std::vector<TSeen> seen;
};

TEST_F(BroadcastTest, RegisteredComponentsHearEveryChangeInOrder) {
    TComponent owner(nullptr);
    auto* form = Named<TForm>(&owner, "frmMain");
    auto* panel = Named<TTestPanel>(&owner, "pnlMain", form);
    Watch(form);
    Watch(panel);
    TProbeComponent* probe = Probe(&owner, "probe");
    auto* plain = Named<TComponent>(&owner, "plain"); // takes no messages: skipped without harm

    manager->RegisterControl(form, false);
    manager->RegisterControl(panel, true);
    manager->RegisterControl(probe, false);
    manager->RegisterControl(plain, false);
    manager->RegisterControl(form, true); // once only
    EXPECT_EQ(manager->Registered(), (std::vector<TComponent*>{form, panel, probe, plain}));
    TSeen applied = Seen("pnlMain", 1);
    applied.Changing = false;
    EXPECT_EQ(seen, std::vector<TSeen>{applied});

    std::vector<std::string> events;
    manager->OnBeforeChange = [&](TObject* Sender) {
        EXPECT_EQ(Sender, manager.get());
        events.push_back("before " + std::to_string(seen.size()));
    };
    manager->OnAfterChange = [&](TObject*) { events.push_back("after " + std::to_string(seen.size())); };

    // Nothing changed and no force: nothing happens.
    seen.clear();
    manager->SelectSkin(0, 0, 0, false, false);
    manager->SelectSkin(1, 0, 0, false, false);
    manager->SelectSkin(99, 0, 0, false, true); // no such skin
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(events.empty());

    // Forced: everything re-read, positions too.
    manager->SelectSkin(0, 0, 0, false, true);
    EXPECT_EQ(seen, (std::vector<TSeen>{Seen("frmMain", 1), Seen("pnlMain", 1), Seen("probe", 1)}));
    EXPECT_EQ(events, (std::vector<std::string>{"before 0", "after 3"}));
    EXPECT_EQ(manager->State(), TSkinManager::smReady);

    // Only the tint changed: colours only.
    seen.clear();
    manager->SelectSkin(0, 0, 0x00FF0000, true, false);
    EXPECT_EQ(seen, (std::vector<TSeen>{Seen("frmMain", 0), Seen("pnlMain", 0), Seen("probe", 0)}));

    // Another skin, and the same skin in another variant, are skin changes.
    seen.clear();
    manager->UnregisterControl(panel);
    manager->SelectSkin(second, 0, 0x00FF0000, true, false);
    EXPECT_EQ(manager->GetCurrentSkin(), manager->FindSkin(second));
    manager->SelectSkin(second, 1, 0x00FF0000, true, false);
    EXPECT_EQ(manager->Variant(), 1);
    EXPECT_EQ(seen, (std::vector<TSeen>{Seen("frmMain", 1), Seen("probe", 1), Seen("frmMain", 1),
                                        Seen("probe", 1)}));
}

TEST_F(BroadcastTest, ASkinSwitchHidesVisibleTopLevelWindowsAndShowsThemAgain) {
    TComponent owner(nullptr);
    auto* shown = Named<TForm>(&owner, "frmShown");
    auto* hidden = Named<TForm>(&owner, "frmHidden");
    auto* frame = Named<TFrame>(&owner, "fraInner", shown);
    shown->SetBounds(10, 10, 200, 100);
    frame->SetBounds(0, 0, 50, 50);
    shown->Show();
    hidden->HandleNeeded();
    frame->HandleNeeded();
    ASSERT_TRUE(IsWindowVisible(shown->Handle()));

    struct TLook {
        bool Shown, FrameHidden, Hidden;
    };
    std::vector<TLook> looks;
    Watch(shown, [&] {
        looks.push_back({IsWindowVisible(shown->Handle()), frame->Widget()->isHidden(),
                         IsWindowVisible(hidden->Handle())});
    });
    manager->RegisterControl(shown, false);
    manager->RegisterControl(frame, false);
    manager->RegisterControl(hidden, false);

    // Forced on the same skin: nothing is hidden.
    manager->SelectSkin(0, 0, 0, false, true);
    // A switch: the visible form is hidden while the controls change; the
    // frame inside it is a child window and stays as it is.
    manager->SelectSkin(second, 0, 0, false, false);
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_TRUE(looks[0].Shown);
    EXPECT_FALSE(looks[1].Shown);
    EXPECT_FALSE(looks[1].FrameHidden);
    EXPECT_FALSE(looks[1].Hidden);

    EXPECT_TRUE(IsWindowVisible(shown->Handle()));
    EXPECT_TRUE(shown->Visible());
    EXPECT_TRUE(IsWindowVisible(frame->Handle()));
    EXPECT_FALSE(IsWindowVisible(hidden->Handle()));
}

TEST_F(BroadcastTest, AComponentFreedDuringTheBroadcastIsNotTouchedAgain) {
    TComponent owner(nullptr);
    TProbeComponent* victim = nullptr;
    TProbeComponent* first = Probe(&owner, "first", [&] {
        delete victim;
        victim = nullptr;
    });
    victim = Probe(&owner, "victim");
    TProbeComponent* last = Probe(&owner, "last");
    for (TComponent* c :
         {static_cast<TComponent*>(first), static_cast<TComponent*>(victim), static_cast<TComponent*>(last)})
        manager->RegisterControl(c, false);

    manager->SelectSkin(0, 0, 0, false, true);
    EXPECT_EQ(seen, (std::vector<TSeen>{Seen("first", 1), Seen("last", 1)}));
    EXPECT_EQ(manager->Registered(), (std::vector<TComponent*>{first, last}));

    // Freed outside a broadcast: unregistered as well.
    delete last;
    EXPECT_EQ(manager->Registered(), std::vector<TComponent*>{first});
}

TEST_F(BroadcastTest, AHandlerThatRaisesLeavesTheManagerReadyAndTheWindowsShown) {
    TComponent owner(nullptr);
    auto* form = Named<TForm>(&owner, "frmMain");
    form->Show();
    Watch(form, [] { throw std::runtime_error("handler failed"); });
    TProbeComponent* after = Probe(&owner, "after");
    manager->RegisterControl(form, false);
    manager->RegisterControl(after, false);

    EXPECT_THROW(manager->SelectSkin(0, 0, 0, false, true), std::runtime_error);
    EXPECT_EQ(manager->State(), TSkinManager::smReady);
    EXPECT_THROW(manager->SelectSkin(second, 0, 0, false, false), std::runtime_error);
    EXPECT_EQ(manager->State(), TSkinManager::smReady);
    EXPECT_FALSE(manager->IsChanging());
    EXPECT_TRUE(IsWindowVisible(form->Handle()));
    EXPECT_EQ(seen.size(), 2u); // the form, twice: the broadcast stops at the failure
}

TEST_F(BroadcastTest, ASkinWhosePackageWentAwayIsNotSelected) {
    const std::string gone = FolderSkin(tmp, "gone", Definition(3, "<Lodra/>"));
    ASSERT_EQ(manager->AddSkin(gone), 3);
    fs::remove_all(gone);
    TComponent owner(nullptr);
    manager->RegisterControl(Probe(&owner, "probe"), false);

    EXPECT_NO_THROW(manager->SelectSkin(3, 0, 0, false, true));
    EXPECT_EQ(manager->GetCurrentSkin(), manager->FindSkin(1));
    EXPECT_TRUE(seen.empty());
}

// ---- the manager of the process ---------------------------------------------------------------

TEST(GlobalSkinManagerTest, MadeOnFirstUseAndFreedWithALogLine) {
    FreeSkinManager();
    EXPECT_FALSE(SkinManagerExists());
    TSkinManager* first = SkinManager();
    EXPECT_TRUE(SkinManagerExists());
    EXPECT_EQ(SkinManager(), first);
    {
        TComponent owner(nullptr);
        auto* probe = new TProbeComponent(&owner, {});
        first->RegisterControl(probe, false);
        FreeSkinManager();
        EXPECT_FALSE(SkinManagerExists());
        const std::vector<TLogInfo> entries = QXLog().Entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().Text, "uPexSkins Finalization");
    }                  // the probe goes after the manager: their link went with the manager
    FreeSkinManager(); // nothing left to free
}

TEST(GlobalSkinManagerDeathTest, FreedAtProcessEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QXLog().SetDebugOutputFlags(DefaultLogFlags); // the log's lines go to stderr too
            TComponent* probe = new TProbeComponent(nullptr);
            SkinManager()->RegisterControl(probe, false);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "uPexSkins Finalization");
}

} // namespace
