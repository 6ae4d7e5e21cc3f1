// The example queries of the README, run against records of known ports,
// days and results: what they answer is counted here from the records. The
// readers' role of the README, made as it says: it reads, and changes nothing.
#include <libpq-fe.h>

#include <ctime>
#include <fstream>
#include <map>
#include <regex>

#include "export/export_row.h"
#include "export/record_table.h"
#include "export/schema.h"
#include "export/server_fixture.h"

using namespace dupmon;
using namespace dupmon::test;

namespace {

// Day `daysAgo` before today, as "YYYY-MM-DD" and its parts.
struct Day {
    int year, month, day;
    std::string text;
};
Day daysBefore(int daysAgo) {
    std::time_t now = std::time(nullptr);
    std::tm t{};
    ::localtime_r(&now, &t);
    t.tm_mday -= daysAgo;
    t.tm_hour = 12; // away from a change of summer time
    std::mktime(&t);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, text};
}

// The README's names (the exporter `dupmon`, the database `site`) for this server's.
std::string forThisServer(const std::string& sql, const std::string& db) {
    std::string out = std::regex_replace(sql, std::regex("\\bsite\\b"), db);
    return std::regex_replace(out, std::regex("\\bdupmon\\b"), TestPostgres::kExporter);
}

} // namespace

class ReadmeQueries : public ServerTest {};

// New data, as a site has it: records of the last four weeks, up to today.
TEST_F(ReadmeQueries, AnswerWhatTheRecordsHold) {
    const std::vector<std::string> queries =
        readmeSqlBlocks(DUPMON_SOURCE_DIR "/README.md", "## Job records in PostgreSQL");
    ASSERT_EQ(queries.size(), 5u) << "yield per machine per day, failures by port, failures by "
                                     "port of one machine in a week, records per hour, the "
                                     "readers' role";

    PgSession s;
    ASSERT_EQ(s.connect(checkServerUrl(url()), 10000), PgSession::Failure::None);
    ASSERT_TRUE(prepareExportSession(s).ready);
    // Job k of a machine is k % 28 days old (see jobRecordOn for its hour,
    // port and result).
    const std::map<std::string, uint32_t> machines = {{"M1", 600}, {"M2", 250}};
    std::map<std::pair<std::string, std::string>, std::pair<int, int>> byDay; // passed, failed
    std::map<std::pair<std::string, int>, int> failuresByPort;
    std::map<int, int> lastWeekFailuresOfM1; // by port
    std::map<int, int> todayByHour;
    std::string rows;
    for (const auto& [id, count] : machines) {
        for (uint32_t k = 0; k < count; ++k) {
            const Day d = daysBefore(int(k % 28));
            appendCopyRow(rows, id, jobRecordOn(k, k, d.year, d.month, d.day).data());
            const bool failed = k % 7 == 3;
            auto& day = byDay[{id, d.text}];
            (failed ? day.second : day.first)++;
            if (failed)
                failuresByPort[{id, int(1 + k % 16)}]++;
            if (failed && id == "M1" && k % 28 <= 6)
                lastWeekFailuresOfM1[int(1 + k % 16)]++;
            if (k % 28 == 0)
                todayByHour[int(k % 24)]++;
        }
    }
    ASSERT_TRUE(sendRecordRows(s, rows).complete()) << s.problem();

    const auto yield = server().admin(db, queries[0]);
    ASSERT_EQ(yield.size(), byDay.size()) << yield[0][0];
    for (const auto& row : yield) {
        ASSERT_EQ(row.size(), 5u);
        const auto& expected = byDay.at({row[0], row[1]});
        EXPECT_EQ(std::stoi(row[2]), expected.first) << row[0] << " " << row[1];
        EXPECT_EQ(std::stoi(row[3]), expected.second) << row[0] << " " << row[1];
        EXPECT_NEAR(std::stod(row[4]), 100.0 * expected.first / (expected.first + expected.second),
                    0.005);
    }

    const auto failures = server().admin(db, queries[1]);
    ASSERT_EQ(failures.size(), failuresByPort.size()) << failures[0][0];
    int previous = INT32_MAX;
    for (const auto& row : failures) {
        const int n = std::stoi(row[2]);
        EXPECT_EQ(n, failuresByPort.at({row[0], std::stoi(row[1])}));
        EXPECT_LE(n, previous) << "most failures first";
        previous = n;
    }

    const auto week = server().admin(db, queries[2]);
    ASSERT_FALSE(lastWeekFailuresOfM1.empty());
    ASSERT_EQ(week.size(), lastWeekFailuresOfM1.size()) << week[0][0];
    for (const auto& row : week)
        EXPECT_EQ(std::stoi(row[1]), lastWeekFailuresOfM1.at(std::stoi(row[0]))) << row[0];

    const auto perHour = server().admin(db, queries[3]);
    ASSERT_FALSE(todayByHour.empty());
    ASSERT_EQ(perHour.size(), todayByHour.size()) << perHour[0][0];
    for (const auto& row : perHour) {
        ASSERT_EQ(row[0].substr(0, 11), daysBefore(0).text + " ");
        EXPECT_EQ(std::stoi(row[1]), todayByHour.at(std::stoi(row[0].substr(11, 2))));
    }

    // A reader made as the README says runs the same queries, and changes nothing.
    for (const auto& row : server().admin(db, forThisServer(queries[4], db)))
        ASSERT_NE(row[0].rfind("ERROR", 0), 0u) << row[0];
    const std::string reader =
        "postgresql://alice:change-me@127.0.0.1:" + std::to_string(server().port()) + "/" + db;
    auto asReader = [&](const std::string& sql) {
        PGconn* c = PQconnectdb(reader.c_str());
        std::vector<std::string> out;
        if (PQstatus(c) != CONNECTION_OK) {
            out.push_back(std::string("ERROR ") + PQerrorMessage(c));
        } else {
            PGresult* r = PQexec(c, sql.c_str());
            if (PQresultStatus(r) == PGRES_TUPLES_OK) {
                for (int i = 0; i < PQntuples(r); ++i)
                    out.push_back(PQgetvalue(r, i, 0));
            } else if (PQresultStatus(r) != PGRES_COMMAND_OK) {
                out.push_back(std::string("ERROR ") + PQresultErrorMessage(r));
            }
            PQclear(r);
        }
        PQfinish(c);
        return out;
    };
    for (size_t q = 0; q < 4; ++q) {
        const auto admin = server().admin(db, queries[q]);
        const auto read = asReader(queries[q]);
        ASSERT_EQ(read.size(), admin.size()) << q << ": " << (read.empty() ? "" : read[0]);
        for (size_t i = 0; i < read.size(); ++i)
            EXPECT_EQ(read[i], admin[i][0]) << q;
    }
    const std::string denied = "ERROR ERROR:  permission denied";
    for (const char* change :
         {"DELETE FROM dupmon_job_record", "UPDATE dupmon_job_record SET port = 0",
          "INSERT INTO dupmon_job_record (machine_id, log_no) VALUES ('X', 1)",
          "TRUNCATE dupmon_job_record", "CREATE TABLE mine (x int)"}) {
        const auto r = asReader(change);
        ASSERT_EQ(r.size(), 1u) << change;
        EXPECT_EQ(r[0].rfind(denied, 0), 0u) << change << ": " << r[0];
    }
    EXPECT_EQ(server().value(db, "SELECT count(*) FROM dupmon_job_record"), "850");
    // A table the program adds later (a newer schema) is readable as well.
    for (const auto& row :
         server().admin(db, "SET ROLE " + std::string(TestPostgres::kExporter) +
                                "; CREATE TABLE dupmon_later AS SELECT 7 AS seven"))
        ASSERT_NE(row[0].rfind("ERROR", 0), 0u) << row[0];
    const auto seven = asReader("SELECT seven FROM dupmon_later");
    ASSERT_EQ(seven.size(), 1u);
    EXPECT_EQ(seven[0], "7");
}
