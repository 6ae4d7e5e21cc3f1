// The real headless monitor against dupmon-sim, sending to a real server:
// every record lands once, a server stopped in the middle of a sync, a full
// tablespace or a read-only server loses nothing (across a restart of the
// monitor too), settings that cannot work are said once while the records
// are still collected locally, and no shape of the setting puts its password
// into the output or a file.
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sys/mount.h>
#include <utility>

#include "export/export_row.h"
#include "export/server_fixture.h"
#include "support/child_process.h"

using namespace dupmon;
using namespace dupmon::test;
namespace fs = std::filesystem;

class ExportEndToEnd : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ::setenv("XDG_RUNTIME_DIR", makeRuntimeDir(dir).c_str(), 1);
        socket = (dir / "sim.sock").string();
    }
    // A simulator of its own on `at` (the test's socket unless given).
    std::unique_ptr<Child> startSim(const std::vector<std::string>& plugs, std::string at = "") {
        if (at.empty())
            at = socket;
        std::vector<std::string> args = {DUPMON_SIM, "--socket", at};
        for (const std::string& p : plugs) {
            args.push_back("--plug");
            args.push_back(p);
        }
        auto sim = std::make_unique<Child>(args, at + ".out", dir);
        EXPECT_TRUE(waitFor([&] { return fs::exists(at); }, 10));
        return sim;
    }
    // Each run of a working folder writes its own output file (`run`).
    std::unique_ptr<Child> startMonitor(const fs::path& workDir, const std::string& exportUrl,
                                        std::string simulator = "", int run = 0) {
        std::vector<std::string> args = {DUPMON_MONITOR, "--headless",
                                         "--simulator",  simulator.empty() ? socket : simulator,
                                         "--workdir",    workDir.string()};
        if (!exportUrl.empty()) {
            args.push_back("--export");
            args.push_back(exportUrl);
        }
        return std::make_unique<Child>(
            args,
            dir / ("monitor-" + workDir.filename().string() + "-" + std::to_string(run) + ".out"),
            dir);
    }
    std::string shown() const {
        return "postgresql://exporter@127.0.0.1:" + std::to_string(server().port()) + "/" + db;
    }
    TestPostgres& server() const { return testServer(); }
    // This month's debug file of a machine.
    static std::string debugFile(const fs::path& workDir, const std::string& id) {
        const std::time_t now = std::time(nullptr);
        std::tm t{};
        ::localtime_r(&now, &t);
        char name[128];
        std::snprintf(name, sizeof name, "%s(%04d%02d).txt", id.c_str(), t.tm_year + 1900,
                      t.tm_mon + 1);
        std::ifstream in(workDir / "DEBUG_SESSION" / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every line the monitor printed, over its runs in this test.
    static int countIn(const std::vector<std::unique_ptr<Child>>& runs, const std::string& what) {
        int n = 0;
        for (const auto& run : runs)
            n += countOf(run->output(), what);
        return n;
    }

    void outageAcrossARestart(bool fills);

    std::string socket;
};

namespace {

// A small file system for a tablespace: a tmpfs, which only root may mount
// and grow. Detached when the test ends, however it ends.
class SmallFileSystem {
public:
    // Empty when mounted; else why not. It is mounted in a fresh folder that
    // `owner` (the server's user) can enter, whatever TMPDIR is: the server
    // sets the tablespace's permissions itself.
    std::string mount(const std::string& size, uid_t owner) {
        std::string problem;
        base_ = folderUserCanEnter(owner, "dupmon-tablespace", problem);
        if (base_.empty())
            return problem;
        const fs::path at = base_ / "tablespace";
        fs::create_directories(at);
        const std::string options = "size=" + size + ",mode=0700,uid=" + std::to_string(owner) +
                                    ",gid=" + std::to_string(owner);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return "mounting a tmpfs for the tablespace needs root: " +
                   std::string(std::strerror(errno));
        at_ = at;
        return {};
    }
    const fs::path& at() const { return at_; }
    bool grow(const std::string& size) {
        return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (!at_.empty())
            ::umount2(at_.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!base_.empty())
            fs::remove_all(base_, ec);
    }

private:
    fs::path base_;
    fs::path at_;
};

} // namespace

TEST_F(ExportEndToEnd, AHeadlessRunLandsEveryRecordOnce) {
    auto sim = startSim({"usb10,id=PG-USB,logs=40,first=300", "cf8,id=PG-CF,logs=15"});
    auto monitor = startMonitor(dir, url());
    // The rows can reach the server before the monitor says it connected.
    ASSERT_TRUE(waitFor(
        [&] { return serverCount() == 55 && countOf(monitor->output(), ": connected (") == 1; },
        60))
        << serverCount() << "\n"
        << monitor->output();
    EXPECT_EQ(monitor->stop(), 0);
    const std::string out = monitor->output();
    EXPECT_EQ(countOf(out, "stored log record"), 55) << out;
    EXPECT_EQ(countOf(out, "PostgreSQL export to " + shown() + ": connected (schema version 3)\n"),
              1)
        << out;
    EXPECT_EQ(serverLogNumbers("PG-USB"), range(300, 40));
    EXPECT_EQ(serverLogNumbers("PG-CF"), range(0, 15));
    expectRawEqualsLocal("PG-USB");
    expectRawEqualsLocal("PG-CF");
}

TEST_F(ExportEndToEnd, AServerStoppedMidSyncAndStartedAgainLosesNothingAndDoublesNothing) {
    auto sim = startSim({"usb10,id=PG-BIG,logs=600"});
    auto monitor = startMonitor(dir, url());
    ASSERT_TRUE(waitFor([&] { return serverCount() >= 40; }, 60)) << monitor->output();
    server().stopServer(true);
    const int storedBefore = countOf(monitor->output(), "stored log record");
    // Collecting goes on while the server is away, and the outage is said.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string out = monitor->output();
            return out.find(" stopped: ") != std::string::npos &&
                   countOf(out, "stored log record") >= storedBefore + 30;
        },
        60))
        << monitor->output();
    ASSERT_TRUE(server().startServer());
    // The last rows can reach the server before the monitor says it is back.
    ASSERT_TRUE(waitFor(
        [&] {
            return serverCount() == 600 &&
                   countOf(monitor->output(), ": the server takes records again") == 1;
        },
        90))
        << serverCount() << "\n"
        << monitor->output();
    EXPECT_EQ(monitor->stop(), 0);

    EXPECT_EQ(serverLogNumbers("PG-BIG"), range(0, 600));
    expectRawEqualsLocal("PG-BIG");
    const std::string out = monitor->output();
    EXPECT_EQ(countOf(out, "stored log record"), 600) << out;
    EXPECT_EQ(countOf(out, "PostgreSQL export to " + shown() + " stopped: "), 1) << out;
    EXPECT_EQ(countOf(out, "PostgreSQL export to " + shown() + ": the server takes records again"),
              1)
        << out;
    // The machine's debug file has it once too.
    const std::string debug = debugFile(dir, "PG-BIG");
    EXPECT_EQ(countOf(debug, "PostgreSQL export to " + shown() + " stopped: "), 1) << debug;
    EXPECT_EQ(countOf(debug, ": the server takes records again"), 1) << debug;
}

TEST_F(ExportEndToEnd, SettingsThatCannotWorkAreSaidOnceAndCollectingGoesOn) {
    // The tables of the server, made by another program of another version.
    server().admin(db, "SET ROLE exporter; CREATE TABLE dupmon_schema (version integer NOT NULL); "
                       "INSERT INTO dupmon_schema VALUES (7)");
    struct Case {
        const char* name;
        std::string url;
        bool inParameterFile; // as the desktop program keeps it
        std::string message;
        std::unique_ptr<Child> sim, monitor;
    } cases[] = {
        {"wrong-url",
         "http://127.0.0.1/" + db,
         false,
         "PostgreSQL export is off: http://127.0.0.1/" + db +
             " is not a PostgreSQL URL (postgresql://USER@HOST:PORT/DATABASE); job-log records "
             "are kept in the local log databases only",
         {},
         {}},
        {"refused-password",
         url("wrong-password"),
         true,
         "PostgreSQL export to " + shown() +
             " stopped: the server refused the connection: connection to server at "
             "\"127.0.0.1\", port " +
             std::to_string(server().port()) +
             " failed: FATAL:  password authentication failed for user \"exporter\"; job-log "
             "records are collected locally and sent when the server takes them",
         {},
         {}},
        {"other-version",
         url(),
         false,
         "PostgreSQL export to " + shown() +
             " stopped: the server's job-log tables are of schema version 7, this program writes "
             "version 3; nothing is sent to them; job-log records are collected locally and sent "
             "when the server takes them",
         {},
         {}},
    };
    // Side by side, each on a simulator of its own.
    for (Case& c : cases) {
        const fs::path work = dir / c.name;
        fs::create_directories(work);
        if (c.inParameterFile)
            std::ofstream(work / "postgresql_export.par") << "# the site's server\n"
                                                          << c.url << "\n";
        const std::string at = (dir / (std::string(c.name) + ".sock")).string();
        c.sim = startSim({"usb10,id=PG-BAD,logs=20"}, at);
        c.monitor = startMonitor(work, c.inParameterFile ? "" : c.url, at);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            waitFor([&] { return countOf(c.monitor->output(), "stored log record") == 20; }, 60))
            << c.monitor->output();
    }
    // Long enough for the tries after the first to come and go unsaid.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir / c.name;
        EXPECT_EQ(c.monitor->stop(), 0);
        const std::string out = c.monitor->output();
        EXPECT_EQ(countOf(out, c.message + "\n"), 1) << out;
        EXPECT_EQ(countOf(out, "PostgreSQL export"), 1) << out;
        EXPECT_EQ(countOf(debugFile(work, "PG-BAD"), c.message), 1) << debugFile(work, "PG-BAD");
        MachineInfo info{};
        copyField(info.machineId, sizeof info.machineId, "PG-BAD");
        EXPECT_EQ(readLogDatabase(logDatabasePath(work / "DATABASE", info)).count, 20u);
    }
    EXPECT_EQ(server().value(db, "SELECT to_regclass('dupmon_job_record') IS NULL"), "t");
}

// The headless monitor syncs a stand-in's log while the server takes
// nothing (its tablespace full, or the server read-only), restarts during
// the outage, and the cause goes with nobody's step at the monitor.
void ExportEndToEnd::outageAcrossARestart(bool fills) {
    constexpr uint32_t kRecords = 600;
    // After "N records wait" (or "1 record waits").
    const std::string waiting = fills ? " for the server: disk full (could not extend file "
                                      : " for the server: the server is read-only (cannot execute ";
    db = fills ? "e2efull" : "e2eread";
    server().createDatabase(db);
    const fs::path work = dir / db;
    fs::create_directories(work);
    SmallFileSystem small;
    if (fills) {
        // Room for the empty tables and a few pages, far less than the records
        // need; the server runs as nobody when the tests run as root.
        const std::string problem = small.mount("128k", ::geteuid() == 0 ? 65534 : ::geteuid());
        if (!problem.empty()) {
            GTEST_SKIP() << problem;
        }
        for (const std::string& sql :
             {"CREATE TABLESPACE small_" + db + " LOCATION '" + small.at().string() + "'",
              "GRANT CREATE ON TABLESPACE small_" + db + " TO exporter",
              "ALTER ROLE exporter IN DATABASE " + db + " SET default_tablespace = small_" + db})
            ASSERT_TRUE(server().admin("postgres", sql).empty())
                << server().admin("postgres", sql)[0][0];
    }
    const std::string at = (dir / (db + ".sock")).string();
    auto sim = startSim({"usb10,id=PG-HELD,logs=" + std::to_string(kRecords)}, at);
    std::vector<std::unique_ptr<Child>> runs;
    runs.push_back(startMonitor(work, url(), at));
    // The server is shared by the whole run: read-only ends however the test ends.
    struct Undo {
        std::function<void()> undo;
        void now() {
            if (auto u = std::exchange(undo, nullptr))
                u();
        }
        ~Undo() { now(); }
    } readOnly;
    if (!fills) {
        ASSERT_TRUE(waitFor([&] { return serverCount() >= 50; }, 60)) << runs[0]->output();
        server().admin(db, "ALTER SYSTEM SET default_transaction_read_only = on");
        server().admin(db, "SELECT pg_reload_conf()");
        readOnly.undo = [&] {
            server().admin(db, "ALTER SYSTEM RESET default_transaction_read_only");
            server().admin(db, "SELECT pg_reload_conf()");
        };
    }
    ASSERT_TRUE(waitFor([&] { return countOf(runs[0]->output(), waiting) == 1; }, 90))
        << runs[0]->output();
    // Collecting goes on: every record is stored locally during the outage.
    ASSERT_TRUE(waitFor(
        [&] { return countOf(runs[0]->output(), "stored log record") == int(kRecords); }, 90))
        << runs[0]->output();

    // The monitor restarts during the outage, and says what waits again.
    EXPECT_EQ(runs[0]->stop(), 0);
    runs.push_back(startMonitor(work, url(), at, 1));
    ASSERT_TRUE(waitFor([&] { return countOf(runs[1]->output(), waiting) == 1; }, 90))
        << runs[1]->output();
    const std::string out = runs[1]->output();
    const size_t said = out.rfind(": ", out.find(waiting) - 1) + 2;
    EXPECT_EQ(std::stol(out.substr(said)), long(kRecords) - serverCount()) << out;
    EXPECT_GT(long(kRecords) - serverCount(), 100);

    // The cause goes, with no step of anyone's at the monitor.
    if (fills) {
        ASSERT_TRUE(small.grow("64m"));
    }
    readOnly.now();
    ASSERT_TRUE(waitFor([&] { return serverCount() == long(kRecords); }, 120))
        << serverCount() << "\n"
        << runs[1]->output();
    ASSERT_TRUE(waitFor(
        [&] { return countOf(runs[1]->output(), ": the server takes records again") == 1; }, 30))
        << runs[1]->output();
    EXPECT_EQ(runs[1]->stop(), 0);

    EXPECT_EQ(countIn(runs, "stored log record"), int(kRecords));
    EXPECT_EQ(countIn(runs, waiting), 2) << "once in each run";
    EXPECT_EQ(serverLogNumbers("PG-HELD"), range(0, kRecords));
    expectRawEqualsLocal("PG-HELD", work);
    EXPECT_EQ(server().value(db, "SELECT string_agg(DISTINCT sent_by, ',') FROM "
                                 "dupmon_job_record"),
              thisPcName());
    if (fills) {
        EXPECT_EQ(server().value(db, "SELECT t.spcname FROM pg_class c JOIN pg_tablespace t "
                                     "ON t.oid = c.reltablespace WHERE c.relname = "
                                     "'dupmon_job_record'"),
                  "small_" + db);
    }
}

TEST_F(ExportEndToEnd, ATablespaceThatFillsAndIsGrownEndsWithEveryRecordOnceAcrossARestart) {
    outageAcrossARestart(true);
}

TEST_F(ExportEndToEnd, AServerSwitchedReadOnlyAndBackEndsWithEveryRecordOnceAcrossARestart) {
    outageAcrossARestart(false);
}

TEST_F(ExportEndToEnd, NoShapeOfTheSettingPutsItsPasswordIntoTheOutputOrAFile) {
    const std::string host = "127.0.0.1", port = std::to_string(server().port());
    struct Case {
        const char* name;
        std::string setting;
        std::string password;
        bool inParameterFile;
        std::string said; // a part of the monitor's line about the export
        std::unique_ptr<Child> sim, monitor;
    } cases[] = {
        {"unencoded-slash",
         "postgresql://exporter:right/password@" + host + ":" + port + "/" + db,
         "right/password",
         false,
         "PostgreSQL export is off: postgresql://exporter:***@",
         {},
         {}},
        {"unencoded-at",
         "postgresql://exporter:right@password@" + host + ":" + port + "/" + db,
         "right@password",
         true,
         "PostgreSQL export is off: postgresql://exporter:***@",
         {},
         {}},
        {"libpq-cannot-read",
         "postgresql://exporter:right%zzpassword@" + host + ":" + port + "/" + db,
         "right%zzpassword",
         false,
         "invalid percent-encoded token: \"***\"",
         {},
         {}},
        {"keywords-wrong",
         "host=" + host + " port=" + port + " dbname=" + db +
             " user=exporter password=wrong-password-77",
         "wrong-password-77",
         true,
         "failed: FATAL:  password authentication failed for user \"exporter\"",
         {},
         {}},
        {"keywords-right",
         "host=" + host + " port=" + port + " dbname=" + db +
             " user=exporter password=" + TestPostgres::kPassword,
         TestPostgres::kPassword,
         false,
         ": connected (schema version 3)",
         {},
         {}},
        {"query-password",
         "postgresql://" + host + ":" + port + "/" + db +
             "?user=exporter&password=" + TestPostgres::kPassword,
         TestPostgres::kPassword,
         true,
         ": connected (schema version 3)",
         {},
         {}},
        {"url-wrong",
         "postgresql://exporter:Wr0ng%2Fpass@" + host + ":" + port + "/" + db,
         "Wr0ng",
         false,
         "password authentication failed",
         {},
         {}},
    };
    for (Case& c : cases) {
        const fs::path work = dir / c.name;
        fs::create_directories(work);
        if (c.inParameterFile)
            std::ofstream(work / "postgresql_export.par") << c.setting << "\n";
        const std::string at = (dir / (std::string(c.name) + ".sock")).string();
        c.sim = startSim({"usb10,id=PG-PW,logs=5"}, at);
        c.monitor = startMonitor(work, c.inParameterFile ? "" : c.setting, at);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string out = c.monitor->output();
                return countOf(out, "stored log record") == 5 && countOf(out, c.said) >= 1;
            },
            60))
            << c.monitor->output();
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.monitor->stop(), 0);
        const std::string out = c.monitor->output();
        EXPECT_EQ(out.find(c.password), std::string::npos) << out;
        // Every file the monitor wrote: debug files, log databases, daily files.
        const fs::path work = dir / c.name;
        for (const auto& entry : fs::recursive_directory_iterator(work)) {
            if (!entry.is_regular_file() || entry.path().filename() == "postgresql_export.par")
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text(std::istreambuf_iterator<char>(in), {});
            EXPECT_EQ(text.find(c.password), std::string::npos) << entry.path();
        }
    }
}
