// The client as a user starts it, against the maker's simulator: its
// application object imports the recommended games into its database, fills
// its server table from the ACK server, answers on its UDP port and carries a
// download through its transfer engine to the end; killed in the middle of
// the import, it starts again on a sound database and completes the import.
// Everything is checked from outside the process: files, rows, datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "DOWNObject.h"
#include "Platform/Base/Paths.h"
#include "Platform/Win/Messages.h"
#include "Platform/Win/Processes.h"
#include "QXMD5.h"
#include "support/ClientDatabase.h"
#include "support/ClientIsolation.h"
#include "support/MakerSim.h"
#include "uGameList.h"
#include "uQXDbMgr.h"
#include "uServerHelper.h"
#include "uShareMem.h"

using namespace Platform;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::IntegrityCheck;
using testsupport::QueryNumber;

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);
const fs::path kTestClient = fs::path(LODRA_BIN_DIR) / "Lodra_test";
// The demo catalogue's recommended games.
const std::vector<int64_t> kDemoGames = {1001, 1002, 2001, 3001, 3002};

bool Until(const std::function<bool()>& Cond, std::chrono::milliseconds Limit = kDeadline) {
    const auto deadline = Clock::now() + Limit;
    while (!Cond()) {
        if (Clock::now() >= deadline) return false;
        MsgWaitForQueue(5);
        ProcessMessages();
    }
    return true;
}

std::string ReadFile(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string IdList(const std::vector<int64_t>& Ids) {
    std::string text;
    for (int64_t id : Ids)
        text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

using TIsolation = testsupport::TClientIsolation;
const auto* const gIsolation = ::testing::AddGlobalTestEnvironment(new TIsolation("client"));

class ClientRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kTestClient)) << kTestClient << " is missing: build the Lodra_test target first";
        static int serial = 0;
        dir_ = TIsolation::root_ / ("case-" + std::to_string(++serial));
        for (const char* sub : {"prog", "home", "data", "config", "games"})
            fs::create_directories(dir_ / sub);
        program_ = dir_ / "prog" / "Lodra";
        std::error_code ec;
        fs::create_hard_link(kTestClient, program_, ec);
        if (ec) fs::copy_file(kTestClient, program_);
        fs::copy(fs::path(LODRA_SOURCE_DIR) / "SkinRes", dir_ / "prog" / "SkinRes", fs::copy_options::recursive);
        WriteSharedWindow(&TSharedWindowBlock::MainWindow, 0);
        ackLog_ = dir_ / "ack.log";
        lodratest::TMakerSimOptions options;
        options.ProtocolServers = true;
        options.ExtraArgs = {"--ack-status-probe", "--ack-log", ackLog_.string()};
        sim_ = std::make_unique<lodratest::TMakerSim>(options);
        ASSERT_TRUE(sim_->Running());
    }
    void TearDown() override {
        job_.TerminateAll(500);
        sim_.reset();
    }

    fs::path Database() const { return dir_ / "prog" / "NBGame.db"; }
    fs::path Recommended() const { return dir_ / "data" / "Lodra" / RecommendedFolderName / RecommendedGamesFile; }

    pid_t Start(const std::string& Download = "") {
        TProcessOptions options;
        options.extraEnv = TIsolation::ClientEnvironment();
        options.extraEnv.insert(options.extraEnv.end(),
                                {{"HOME", (dir_ / "home").string()},
                                 {"XDG_DATA_HOME", (dir_ / "data").string()},
                                 {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                 {"QT_QPA_PLATFORM", "offscreen"},
                                 {"LODRA_API_HOST", sim_->BaseUrl()},
                                 {"LODRA_ACK_SERVER", sim_->AckServers().front().Text()},
                                 {"LODRA_TEST_DOWNLOAD", Download}});
        TProcessInfo info;
        if (!CreateProcess({program_.string()}, options, info)) return 0;
        CloseProcessInfo(info);
        job_.AssignProcess(info.pid);
        return info.pid;
    }

    // The exit code after SIGTERM, the orderly exit; -1 past the deadline.
    int Stop(pid_t Pid) {
        kill(Pid, SIGTERM);
        int code = -1;
        if (!Until([&] { return WaitForProcess(Pid, 0, &code); })) return -1;
        return code;
    }

    // The recommended games as the package describes them (the recommended
    // list itself is rebuilt from the package at every start, not stored).
    int64_t DemoGameRows() const {
        return QueryNumber(Database(), "SELECT count(*) FROM GameItems WHERE HomePage <> '' AND GameID IN (" +
                                           IdList(kDemoGames) + ")");
    }

    fs::path dir_;
    fs::path program_;
    fs::path ackLog_;
    std::unique_ptr<lodratest::TMakerSim> sim_;
    TJob job_;
};

TEST_F(ClientRunTest, AStartedClientImportsItsCatalogueFillsItsServerTableAnswersAndDownloads) {
    // A file of the simulator's test pages, fetched by HTTP alone.
    constexpr int64_t kSize = 300 * 1024 + 17;
    constexpr int kSeed = 7;
    std::string bytes(static_cast<size_t>(kSize), '\0');
    for (int64_t i = 0; i < kSize; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>((i + kSeed) % 251);
    TMD5Digest digest;
    MD5String(bytes, digest);
    std::ofstream(dir_ / "prog" / DownHttpOnlyFileName).flush();
    const std::string url = sim_->BaseUrl() + "/__sim/blob/" + std::to_string(kSize) + "/" + std::to_string(kSeed);
    const fs::path dest = dir_ / "games" / "blob.bin";
    const std::string download = url + "|" + std::to_string(kSize) + "|" + MD5DigestToStr(digest) + "|" +
                                 (dir_ / "games").string() + "/|blob.bin|4242";

    const pid_t client = Start(download);
    ASSERT_GT(client, 0);

    // The server table from the ACK server, in its file.
    const fs::path services = dir_ / "prog" / ServicesFileName;
    ASSERT_TRUE(Until([&] { return fs::exists(services) || !IsProcessAlive(client); }))
        << "no server table";
    TServerEntry ack;
    TServices table;
    ASSERT_NO_THROW(DecodeServices(ReadFile(services), ack, table));
    EXPECT_EQ(ack.UdpPort, sim_->AckServers().front().Port);
    EXPECT_FALSE(table.ServerGroup.empty());

    // Its UDP port answers: the ACK server asked it for its status record.
    ASSERT_TRUE(Until([&] { return ReadFile(ackLog_).find("\"event\": \"status\"") != std::string::npos; }))
        << ReadFile(ackLog_);

    // The recommended games, imported and committed by the submit thread.
    ASSERT_TRUE(Until([&] { return DemoGameRows() == static_cast<int64_t>(kDemoGames.size()); }))
        << "rows: " << DemoGameRows();
    EXPECT_EQ(QueryNumber(Database(), "SELECT count(*) FROM GameItems WHERE GameID = 1001 AND GameName = '星海弹珠'"),
              1);
    EXPECT_TRUE(fs::exists(Recommended()));

    // The download, through the engine the application object made.
    ASSERT_TRUE(Until([&] { return fs::exists(dest) && fs::file_size(dest) == static_cast<uintmax_t>(kSize); }));
    EXPECT_EQ(ReadFile(dest), bytes);

    EXPECT_EQ(Stop(client), 0);
    // A finished task leaves no rows behind: nothing is resumed at the next start.
    EXPECT_EQ(QueryNumber(Database(), "SELECT count(*) FROM DownTasks"), 0);
    EXPECT_EQ(QueryNumber(Database(), "SELECT count(*) FROM DownFiles"), 0);
}

TEST_F(ClientRunTest, AClientKilledDuringTheImportStartsAgainOnASoundDatabaseAndCompletesIt) {
    const pid_t first = Start();
    ASSERT_GT(first, 0);
    // The package is unpacked: its games are being imported now.
    ASSERT_TRUE(Until([&] { return fs::exists(Recommended()) || !IsProcessAlive(first); }));
    ASSERT_EQ(kill(first, SIGKILL), 0);
    int code = 0;
    ASSERT_TRUE(Until([&] { return WaitForProcess(first, 0, &code); }));

    ASSERT_TRUE(fs::exists(Database()));
    EXPECT_EQ(IntegrityCheck(Database()), "ok");

    const pid_t second = Start();
    ASSERT_GT(second, 0);
    ASSERT_TRUE(Until([&] { return DemoGameRows() == static_cast<int64_t>(kDemoGames.size()); }))
        << "rows: " << DemoGameRows();
    EXPECT_EQ(Stop(second), 0);
    EXPECT_EQ(IntegrityCheck(Database()), "ok");
    EXPECT_EQ(DemoGameRows(), static_cast<int64_t>(kDemoGames.size()));
    // The three lists, each once.
    EXPECT_EQ(QueryNumber(Database(), "SELECT count(*) FROM GameLists"), 3);
}

// A second user of the machine, made for one test and removed after it. Its
// name starts with a prefix of this test's own; users left by an earlier run
// that was killed are removed first.
class TSecondUser {
public:
    static constexpr const char* kPrefix = "lodratest-modes";
    TSecondUser() {
        RemoveLeftovers();
        const std::string name = std::string(kPrefix) + "-" + std::to_string(getpid());
        const std::string cmd = "useradd -M -N -s /usr/sbin/nologin " + name + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        if (const passwd* pw = getpwnam(name.c_str())) {
            name_ = name;
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
    }
    ~TSecondUser() {
        if (!name_.empty()) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    bool Made() const { return !name_.empty(); }

    // The paths that user can open for reading (files) or list (folders).
    std::vector<std::string> Readable(const std::vector<fs::path>& Paths) const {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return {"(no pipe)"};
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            if (setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
            for (const fs::path& p : Paths) {
                const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                close(fd);
                const std::string line = p.string() + "\n";
                if (write(pipeFds[1], line.data(), line.size()) < 0) _exit(3);
            }
            _exit(0);
        }
        close(pipeFds[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
            text.append(buffer, static_cast<size_t>(n));
        close(pipeFds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"(the second user's probe failed)"};
        std::vector<std::string> found;
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            found.push_back(text.substr(start, end - start));
        return found;
    }

private:
    static void RemoveLeftovers() {
        std::vector<std::string> names;
        setpwent();
        while (const passwd* pw = getpwent())
            if (std::string(pw->pw_name).rfind(kPrefix, 0) == 0) names.push_back(pw->pw_name);
        endpwent();
        for (const std::string& name : names) std::system(("userdel " + name + " >/dev/null 2>&1").c_str());
    }

    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(ClientRunTest, EveryFileAndFolderAClientStartWritesIsTheUsersAlone) {
    // A client is up once the ACK server has asked it for its status.
    const auto statusAsks = [&] {
        const std::string log = ReadFile(ackLog_);
        size_t count = 0;
        for (size_t at = log.find("\"event\": \"status\""); at != std::string::npos;
             at = log.find("\"event\": \"status\"", at + 1))
            ++count;
        return count;
    };
    const pid_t client = Start();
    ASSERT_GT(client, 0);
    // Database, server table, recommended games; the database's copy comes
    // at the next start.
    ASSERT_TRUE(Until([&] {
        return DemoGameRows() == static_cast<int64_t>(kDemoGames.size()) &&
               fs::exists(dir_ / "prog" / ServicesFileName) && statusAsks() > 0;
    })) << "rows: " << DemoGameRows();
    EXPECT_EQ(Stop(client), 0); // the orderly exit saves the options
    const size_t asked = statusAsks();
    const pid_t again = Start();
    ASSERT_GT(again, 0);
    ASSERT_TRUE(Until([&] { return fs::exists(dir_ / "prog" / "NBGame.bak") && statusAsks() > asked; }))
        << "backup: " << fs::exists(dir_ / "prog" / "NBGame.bak") << ", status asks: " << statusAsks()
        << " after " << asked << " at the first start";
    EXPECT_EQ(Stop(again), 0);

    // The folders the test made keep their modes (the program folder is the
    // data folder because it is writable); everything the client made below
    // them is the user's alone. The program and its skin are the test's.
    std::vector<fs::path> written;
    std::string wide;
    for (const char* root : {"prog", "home", "data", "config"}) {
        fs::recursive_directory_iterator it(dir_ / root), end;
        for (; it != end; ++it) {
            const fs::path& p = it->path();
            if (p == program_ || p == dir_ / "prog" / "SkinRes") {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
            if (S_ISLNK(st.st_mode)) continue;
            written.push_back(p);
            // The web engine writes its profile with modes of its own, in a
            // folder of ours that nobody else may enter.
            if (p.filename() == "WebProfile") it.disable_recursion_pending();
            const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
            if ((st.st_mode & 077) != 0 || (S_ISDIR(st.st_mode) && (st.st_mode & 07777) != want))
                wide += p.string() + " " + std::to_string(st.st_mode & 07777) + "\n";
        }
    }
    EXPECT_GE(written.size(), 4u);
    EXPECT_EQ(wide, "") << "files or folders others may read (mode in decimal)";

    if (geteuid() != 0) GTEST_SKIP() << "making a second user of the machine needs root";
    TSecondUser other;
    ASSERT_TRUE(other.Made()) << "useradd failed";
    // Only the client's own modes stand between that user and the files.
    for (const fs::path& p : {TIsolation::root_, dir_})
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    EXPECT_EQ(other.Readable(written), std::vector<std::string>{});
}

} // namespace
