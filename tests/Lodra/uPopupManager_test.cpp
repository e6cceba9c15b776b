// The advertising pop-up: the API's page at 300 x 200, shown for two
// minutes, and nothing without an API host or a pop-up window.
#include "uPopupManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Win/Messages.h"
#include "support/Waiting.h"

namespace {

const auto* const gTable = testsupport::PrivateWindowTable("popup");

TEST(PopupManager, ShowsTheAdvertisingPageOnce) {
    std::vector<std::string> shown;
    const auto record = [&](const std::string& Url, int Width, int Height, uint32_t ShowTimeMs) {
        shown.push_back(Url + " " + std::to_string(Width) + "x" + std::to_string(Height) + " " +
                        std::to_string(ShowTimeMs));
    };
    TPopupManager popups("http://api.test", record);
    EXPECT_TRUE(Platform::IsWindow(popups.Handle())) << "its hidden message window";
    popups.ShowAdPopup();
    EXPECT_EQ(shown,
              std::vector<std::string>{"http://api.test/api/ad/DownADPop.aspx?version=1201 300x200 120000"});

    TPopupManager noHost("", record);
    noHost.ShowAdPopup();
    TPopupManager noWindow("http://api.test", {});
    noWindow.ShowAdPopup();
    EXPECT_EQ(shown.size(), 1u);
}

} // namespace
