// The server URL of the export: what is accepted, how it is shown in
// messages (never with its password), and why a wrong one is refused.
#include <gtest/gtest.h>

#include "export/pg_session.h"

using namespace dupmon;

TEST(ServerUrl, ShowsTheServerWithoutThePasswordAndSaysWhatIsWrong) {
    const struct {
        const char* url;
        const char* shown;
        const char* problem; // part of it; empty when usable
    } cases[] = {
        {"postgresql://exporter:secret@db.example:5433/site",
         "postgresql://exporter@db.example:5433/site", ""},
        {"postgres://db.example/site", "postgresql://db.example/site", ""},
        {"postgresql://exporter@127.0.0.1:5432/site?connect_timeout=3",
         "postgresql://exporter@127.0.0.1:5432/site", ""},
        {"postgresql://u:secret@h:notaport/site", "postgresql://u:***@h:notaport/site",
         "the port 'notaport' is not a number"},
        {"postgresql://u:secret@h/site?nosuchoption=1", "postgresql://u:***@h/site?nosuchoption=1",
         "nosuchoption"},
        {"http://u:secret@db.example/site", "http://u:***@db.example/site",
         "not a PostgreSQL URL (postgresql://USER@HOST:PORT/DATABASE)"},
        {"db.example", "db.example", "not a PostgreSQL URL"},
        {"host=db.example password=secret", "host=db.example password=secret",
         "not a PostgreSQL URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const ServerUrl s = checkServerUrl(c.url);
        EXPECT_EQ(s.shown, c.shown);
        EXPECT_EQ(s.usable(), *c.problem == 0) << s.problem;
        EXPECT_NE(s.problem.find(c.problem), std::string::npos) << s.problem;
    }
}

TEST(ServerUrl, LibpqMessagesBecomeOneLine) {
    EXPECT_EQ(oneLine("server closed the connection unexpectedly\n\tThis probably means the "
                      "server terminated abnormally\n\tbefore or while processing the request.\n"),
              "server closed the connection unexpectedly This probably means the server "
              "terminated abnormally before or while processing the request.");
    EXPECT_EQ(oneLine("connection to server failed: FATAL:  password authentication failed\n"
                      "second line\n"),
              "connection to server failed: FATAL:  password authentication failed; second line");
    EXPECT_EQ(oneLine(nullptr), "");
}
