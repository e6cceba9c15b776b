// The web sign-in of the application object on Qt WebEngine (offscreen)
// against the maker's simulator: the login page signs the user in through
// page command 101; after a restart of the application object the hidden
// login check signs in again from the browser's session cookie and goes soon
// after; the sign-out ends the session through the pages' own browser
// profile, so that after the next restart the check signs nobody in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <QEventLoop>
#include <QTimer>

#include "Platform/Base/Paths.h"
#include "Platform/Vcl/Dialogs.h"
#include "Platform/Vcl/Forms.h"
#include "Platform/Web/WebEngine.h"
#include "Platform/Win/Registry.h"
#include "Platform/Win/SharedMemory.h"
#include "support/MakerSim.h"
#include "support/TempDir.h"
#include "uGlobalManager.h"
#include "uPexSkins.h"
#include "uShareMem.h"
#include "ufmWeb.h"

// Before the test environment makes the QApplication.
static const std::string gPrepared = Platform::PrepareWebEngine();

extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt6WebEngineCore.so\n";
}

#include "support/InProcessIsolation.h"
#include "support/VclTestApp.h"

using namespace Platform;

namespace {

// The pages' profile lives in the isolation's user folder to the end.
const auto* const gIsolation =
    ::testing::AddGlobalTestEnvironment(new testsupport::TInProcessIsolation("pagecalls-gui"));

// Lets Qt's loop run for a while: a bounded look for what must not happen.
void RunLoopFor(std::chrono::milliseconds Time) {
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(Time.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

class WebSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gPrepared, "");
        sim_ = std::make_unique<lodratest::TMakerSim>();
        ASSERT_TRUE(sim_->Running());
        setenv("LODRA_API_HOST", sim_->BaseUrl().c_str(), 1);
        setenv("LODRA_WEB_HOST", sim_->BaseUrl().c_str(), 1);
        setenv("LODRA_TRUSTED_HOSTS", ("127.0.0.1:" + std::to_string(sim_->HttpPort())).c_str(), 1);
        Start();
    }
    void TearDown() override {
        FreeGlobalManager();
        for (const char* name : {"LODRA_API_HOST", "LODRA_WEB_HOST", "LODRA_TRUSTED_HOSTS"})
            unsetenv(name);
    }
    void Start() {
        m_ = GlobalManager();
        if (!SkinManager()->GetCurrentSkin())
            SkinManager()->SetDefaultSkin("Lodra", std::string(LODRA_SOURCE_DIR) + "/SkinRes");
    }
    void Restart() {
        FreeGlobalManager();
        Start();
    }
    size_t Served(const std::string& Path) {
        size_t n = 0;
        for (const auto& r : sim_->Requests())
            if (r.Path == Path && r.Status > 0) ++n;
        return n;
    }

    std::unique_ptr<lodratest::TMakerSim> sim_;
    TGlobalManager* m_ = nullptr;
};

TEST_F(WebSignIn, TheCheckSignsInAgainAfterARestartAndNoMoreAfterTheSignOut) {
    // The login page signs in through 101 once the account checks out.
    {
        auto* form = new TForm(nullptr);
        form->SetBounds(0, 0, 400, 300);
        form->Show();
        auto* page = new TfmWeb(form);
        page->SetParent(form);
        page->SetAlign(alClient);
        page->Navigate(sim_->Url("/api/login/clogin.aspx?username=webuser&password=pw"));
        ASSERT_TRUE(VclTest::QtLoopUntil([&] { return m_->WebUser().WebLoggedIn; }));
        delete form;
    }
    const TUserInfo first = m_->WebUser();
    EXPECT_EQ(first.WebUserName, "webuser");
    EXPECT_GT(first.WebUserID, 0);
    EXPECT_FALSE(first.WebToken.empty());

    // A new start knows nobody until its hidden check has run.
    Restart();
    EXPECT_FALSE(m_->WebUser().WebLoggedIn);
    m_->StartWebLoginCheck();
    ASSERT_NE(m_->LoginCheckForm(), nullptr);
    EXPECT_FALSE(m_->LoginCheckForm()->Visible() && m_->LoginCheckForm()->Width() > 0);
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return m_->WebUser().WebLoggedIn; }));
    EXPECT_EQ(m_->WebUser().WebUserID, first.WebUserID);
    EXPECT_EQ(m_->WebUser().WebToken, first.WebToken);
    // Its form goes soon after the page has loaded, not after 15 seconds.
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return m_->LoginCheckForm() == nullptr; }));

    // The sign-out goes through the pages' profile and ends the session there.
    m_->WebLogout();
    EXPECT_FALSE(m_->WebUser().WebLoggedIn);
    EXPECT_EQ(m_->WebUser().WebToken, "");
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return !m_->WebLogoutPending(); }));
    EXPECT_EQ(Served("/user/logout.aspx"), 1u);

    Restart();
    m_->StartWebLoginCheck();
    ASSERT_TRUE(VclTest::QtLoopUntil([&] { return m_->LoginCheckForm() == nullptr; }));
    RunLoopFor(std::chrono::milliseconds(500));
    EXPECT_FALSE(m_->WebUser().WebLoggedIn);
    EXPECT_EQ(Served("/api/login/logincheck.aspx"), 2u);
}

} // namespace
