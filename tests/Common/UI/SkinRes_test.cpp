// The default skin of the repository (SkinRes/) as the skin manager reads it:
// its header and sections, every image it names, the split points and cells
// of those images, the colours, and the look every window of both programs
// finds through its element.
#include "uPexSkins.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Platform/Base/Component.h"

namespace fs = std::filesystem;

namespace {

const std::string kSkinDir = std::string(LODRA_SOURCE_DIR) + "/SkinRes";

// The sections of the definition: shared looks, the main client, the web-game player.
const char* const kCommon = "Common";
const char* const kClientSection = "Lodra";
const char* const kPlayerSection = "DaZarEvid";

// Keys that name an image of the package, and those of them that are strips
// of four equal cells (normal, hot, down, disabled).
const std::set<std::string> kImageKeys = {"image",       "closeimage", "icon",     "btnimage",       "backimage",
                                          "thumbnailimage", "columnimage", "sortimage", "tabimage",
                                          "scrollbtnimage", "leftbtnimage"};
const std::set<std::string> kFourCellKeys = {"closeimage",  "icon",     "btnimage",       "backimage",
                                             "thumbnailimage", "columnimage", "tabimage", "scrollbtnimage",
                                             "leftbtnimage"};
// Keys that hold one ARGB colour.
const std::set<std::string> kColourKeys = {"backcolor",     "framecolor",  "caption",
                                           "fontcolor",     "bordercolor", "disablecolor",
                                           "readonlycolor", "lightcolor",  "shadowfontcolor", "fontindexcolor"};

// The cells of each control's strips across (and the rows of a strip of two).
struct TStrip {
    const char* Element;
    const char* Key;
    unsigned Cells;
    unsigned Rows;
};
const TStrip kControlStrips[] = {
    {"TPexButton", "Image", 4, 1},
    {"TPexMultiButton", "Image", 4, 1},
    {"TPexCheckButton", "Image", 8, 1},
    {"TPexRadioButton", "Image", 8, 1},
    {"TPexScrollBar", "BtnImage", 4, 2},
    {"TPexScrollBar", "BackImage", 4, 1},
    {"TPexScrollBar", "ThumbnailImage", 4, 1},
    {"TPexHeadControl", "ColumnImage", 4, 1},
    {"TPexHeadControl", "SortImage", 2, 1},
    {"TPexComboBox", "BtnImage", 4, 1},
    {"TPexTabControl", "TabImage", 4, 1},
    {"TPexTabControl", "BtnImage", 4, 1},
    {"TPexTabControl", "ScrollBtnImage", 4, 1},
};

std::string Lower(std::string Text) {
    for (char& c : Text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Text;
}

// The element at a "\"-separated path below the root; empty when it does not resolve.
TXmlNode Resolve(TXmlNode Root, const std::string& Path) {
    TXmlNode node = Root;
    size_t from = 0;
    while (node && from <= Path.size()) {
        const size_t to = Path.find('\\', from);
        node =
            FindChildNoCase(node, Path.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) break;
        from = to + 1;
    }
    return node;
}

void CollectElements(TXmlNode Node, std::vector<TXmlNode>& Out) {
    for (TXmlNode child : Node.children())
        if (child.type() == pugi::node_element) {
            Out.push_back(child);
            CollectElements(child, Out);
        }
}

class SkinResTest : public ::testing::Test {
protected:
    void SetUp() override {
        const pugi::xml_parse_result parsed = xml_.load_file((kSkinDir + "/" + SkinDefinitionName).c_str(),
                                                             pugi::parse_default, pugi::encoding_utf8);
        ASSERT_TRUE(parsed) << parsed.description() << " at byte " << parsed.offset;
        root_ = xml_.document_element();
        CollectElements(root_, elements_);
    }

    TNativeXml xml_;
    TXmlNode root_;
    std::vector<TXmlNode> elements_;
};

TEST_F(SkinResTest, TheManagerTakesThePackageWithItsThreeSections) {
    TSkinManager manager;
    const int id = manager.AddSkin(kSkinDir);
    ASSERT_NE(id, 0) << "the header within its first 2048 bytes names a valid skin";
    EXPECT_EQ(manager.AddSkin(kSkinDir), id);
    TSkin* skin = manager.FindSkin(id);
    ASSERT_NE(skin, nullptr);
    EXPECT_TRUE(skin->IsValid());

    TNativeXml loaded;
    skin->LoadXml(loaded);
    const TXmlNode root = loaded.document_element();
    ASSERT_TRUE(root);
    EXPECT_EQ(Lower(root.name()), "skin");
    for (const char* section : {kCommon, kClientSection, kPlayerSection})
        EXPECT_TRUE(FindChildNoCase(root, section)) << section;
    EXPECT_TRUE(FindChildNoCase(FindChildNoCase(root, kCommon), "Frame")) << "the redirector's default look";
}

// Every image the definition names is a file of the package that decodes; a
// split point lies inside its image, and a strip of cells divides into four.
TEST_F(SkinResTest, EveryImageNamedLoadsAndFitsItsKeys) {
    int images = 0;
    for (TXmlNode element : elements_) {
        SCOPED_TRACE(element.path('\\'));
        int width = 0, height = 0;
        for (pugi::xml_attribute attr : element.attributes()) {
            const std::string key = Lower(attr.name());
            if (!kImageKeys.count(key)) continue;
            ++images;
            const std::string file = kSkinDir + "/" + attr.value();
            ASSERT_TRUE(fs::is_regular_file(file)) << key << " names " << attr.value();
            const std::unique_ptr<Platform::TGPImage> image = LoadImageFile(file);
            ASSERT_NE(image, nullptr) << attr.value() << " does not decode";
            ASSERT_GT(image->GetWidth(), 0u);
            ASSERT_GT(image->GetHeight(), 0u);
            if (kFourCellKeys.count(key)) {
                EXPECT_EQ(image->GetWidth() % 4, 0u) << attr.value() << " is no strip of four cells";
            }
            if (key == "image") {
                width = static_cast<int>(image->GetWidth());
                height = static_cast<int>(image->GetHeight());
            }
        }
        const struct {
            const char* Key;
            int Limit;
        } splits[] = {{"SeperateX", width}, {"SeperateY", height}};
        for (const auto& split : splits) {
            const pugi::xml_attribute attr = FindAttrNoCase(element, split.Key);
            if (!attr) continue;
            ASSERT_GT(split.Limit, 0) << split.Key << " without an image";
            EXPECT_GE(attr.as_int(-1), 0) << split.Key;
            EXPECT_LT(attr.as_int(-1), split.Limit) << split.Key << " outside its image";
        }
    }
    EXPECT_GT(images, 0);
}

// Every skinned control finds its shared look under "Common" by its class
// name, with strips that divide into its cells; the check and radio boxes
// are as tall as their cells are wide, and the scroll bar's back image gives
// the bar its thickness (four cells of the system's 17 pixels).
TEST_F(SkinResTest, EveryControlFindsItsStrips) {
    TSkinManager manager;
    manager.SetDefaultSkin(kClientSection, kSkinDir);
    ASSERT_NE(manager.GetCurrentSkin(), nullptr);
    for (const TStrip& strip : kControlStrips) {
        SCOPED_TRACE(std::string(strip.Element) + " " + strip.Key);
        const std::unique_ptr<TSkinItem> item = manager.FindCommonSkinItem(strip.Element);
        ASSERT_NE(item, nullptr);
        Platform::TGPImage* image = nullptr;
        ASSERT_TRUE(item->GetImage(strip.Key, image));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetWidth() % strip.Cells, 0u);
        EXPECT_EQ(image->GetHeight() % strip.Rows, 0u);
        if (strip.Cells == 8) {
            EXPECT_EQ(image->GetWidth() / 8, image->GetHeight()) << "square boxes";
        }
        if (std::string(strip.Key) == "BackImage") {
            EXPECT_EQ(image->GetWidth() / 4, 17u);
        }
    }
    for (const char* plain : {"TPexPanel", "TPexLabel", "TPexScrollLabel", "TPexEdit"})
        EXPECT_NE(manager.FindCommonSkinItem(plain), nullptr) << plain;
    // The edit's two state colours differ, so that a disabled edit and a read-only one look apart.
    const std::unique_ptr<TSkinItem> edit = manager.FindCommonSkinItem("TPexEdit");
    Platform::ARGB disabled = 0, readOnly = 0;
    ASSERT_TRUE(edit->GetColor("ReadOnlyColor", disabled));
    ASSERT_TRUE(edit->GetColor("DisableColor", readOnly));
    EXPECT_NE(disabled, readOnly);
}

// Colours are written as "$" and eight hexadecimal digits (ARGB), so that no
// digit goes missing from the alpha and no value falls outside 32 bits.
TEST_F(SkinResTest, ColoursAreFullArgbValues) {
    for (TXmlNode element : elements_)
        for (pugi::xml_attribute attr : element.attributes()) {
            if (!kColourKeys.count(Lower(attr.name()))) continue;
            const std::string value = attr.value();
            EXPECT_EQ(value.size(), 9u) << element.path('\\') << " " << attr.name() << "=" << value;
            EXPECT_EQ(value.rfind('$', 0), 0u) << value;
            EXPECT_EQ(value.find_first_not_of("0123456789ABCDEFabcdef", 1), std::string::npos) << value;
        }
}

// Each window of both programs finds its element by its component name, and
// through its redirection a background and the frame's margins; windows
// without an element of their own get the form frame's shared look.
TEST_F(SkinResTest, EveryWindowFindsItsLook) {
    for (const char* section : {kClientSection, kPlayerSection}) {
        SCOPED_TRACE(section);
        const TXmlNode windows = FindChildNoCase(root_, section);
        ASSERT_TRUE(windows);
        std::vector<std::string> names;
        for (TXmlNode w : windows.children())
            if (w.type() == pugi::node_element) names.push_back(w.name());
        ASSERT_FALSE(names.empty());
        names.push_back("frmNotInTheSkin");

        TSkinManager manager;
        manager.SetDefaultSkin(section, kSkinDir);
        ASSERT_NE(manager.GetCurrentSkin(), nullptr);
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            if (const pugi::xml_attribute to = FindAttrNoCase(FindChildNoCase(windows, name), "RedirectTo")) {
                EXPECT_TRUE(Resolve(root_, to.value())) << "RedirectTo " << to.value() << " resolves";
            }
            Platform::TComponent form(nullptr);
            form.SetName(name);
            const std::unique_ptr<TSkinItem> item = manager.FindSkinItem(&form, "TPexForm");
            ASSERT_NE(item, nullptr);
            Platform::TGPImage* image = nullptr;
            EXPECT_TRUE(item->GetImage("Image", image));
            EXPECT_NE(image, nullptr);
            Platform::ARGB colour = 0;
            EXPECT_TRUE(item->GetColor("BackColor", colour));
            EXPECT_EQ(colour >> 24, 0xFFu) << "an opaque fill under the image";
            Platform::TRect margins;
            EXPECT_TRUE(item->GetRect("Margins", margins));
        }
        // The shared looks of the redirector ("Frame") and of the form frame,
        // which windows and frames without an element take.
        for (const char* common : {"Frame", "TPexForm"}) {
            SCOPED_TRACE(common);
            const std::unique_ptr<TSkinItem> item = manager.FindCommonSkinItem(common);
            ASSERT_NE(item, nullptr);
            Platform::TGPImage* image = nullptr;
            EXPECT_TRUE(item->GetImage("Image", image));
            EXPECT_NE(image, nullptr);
        }
    }
}

} // namespace
