// The export's server setting: what is accepted, how it is shown in
// messages, why a wrong one is refused, and that no shape of it (a password
// with "/" or "@", a URL libpq cannot read, a "key=value" string) lets its
// password into a message.
#include <gtest/gtest.h>

#include "export/server_url.h"

using namespace dupmon;

TEST(ServerUrl, ShowsTheServerWithoutThePasswordAndSaysWhatIsWrong) {
    const struct {
        const char* url;
        const char* password; // never in shown, problem or a redacted text; "" when none
        const char* shown;
        const char* problem; // part of it; empty when usable
    } cases[] = {
        {"postgresql://exporter:secret@db.example:5433/site", "secret",
         "postgresql://exporter@db.example:5433/site", ""},
        {"postgres://db.example/site", "", "postgresql://db.example/site", ""},
        {"postgresql://exporter@127.0.0.1:5432/site?connect_timeout=3", "",
         "postgresql://exporter@127.0.0.1:5432/site", ""},
        {"postgresql://db.example/site?user=u&password=s3cr3t&sslmode=disable", "s3cr3t",
         "postgresql://u@db.example/site", ""},
        {"postgresql://u:p%40ss%2Fw0rd@h/site", "p@ss/w0rd", "postgresql://u@h/site", ""},
        {"postgresql://u:secret@h/site?sslpassword=keyphrase", "keyphrase", "postgresql://u@h/site",
         ""},
        {"host=db.example password=secret", "secret", "host=db.example", ""},
        {"host=db.example port=5433 dbname=site user=u password='se cr\\'et'", "se cr'et",
         "host=db.example port=5433 dbname=site user=u", ""},
        {"postgresql://u:secret@h:notaport/site", "secret", "postgresql://u:***@h:notaport/site",
         "the port 'notaport' is not a number"},
        {"postgresql://u:secret@h/site?nosuchoption=1", "secret",
         "postgresql://u:***@h/site?nosuchoption=1",
         "invalid URI query parameter: \"nosuchoption\""},
        {"http://u:secret@db.example/site", "secret", "http://u:***@db.example/site",
         "not a PostgreSQL URL (postgresql://USER@HOST:PORT/DATABASE)"},
        {"db.example", "", "db.example", "not a PostgreSQL URL"},
        // libpq would read "u" as the host and "pa" as the port.
        {"postgresql://u:pa/ss@h/site", "pa/ss", "postgresql://u:***@h/site", "%2F"},
        // libpq would read "ss@h" as the host.
        {"postgresql://u:pa@ss@h/site", "pa@ss", "postgresql://u:***@h/site", "%40"},
        {"postgresql://u:1234?x/5678@h/site", "1234?x/5678", "postgresql://u:***@h/site", "%2F"},
        // libpq cannot read these, and quotes parts of them in its message.
        {"postgresql://u:s%zzecret@h/site", "s%zzecret", "postgresql://u:***@h/site",
         "invalid percent-encoded token: \"***\""},
        {"postgresql://u:secret@[::1/site", "secret", "postgresql://u:***@[::1/site",
         "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"***\""},
        {"postgresql://h/site?password=top%00secret", "top%00secret",
         "postgresql://h/site?password=***", "forbidden value %00 in percent-encoded value"},
        {"host=h password=sec ret dbname=x", "sec ret", "host=h password=***",
         "missing \"=\" after \"***\" in connection info string"},
        {"host=h password='secret", "secret", "host=h password=***", "unterminated quoted string"},
        // A "key=value" string that holds "://" further on (found by fuzzing).
        {"host=h port=5passwortgres://dme=x password=t-pw' user=u", "t-pw'",
         "host=h port=5passwortgres://dme=x password=*** user=u",
         "the port '5passwortgres://dme=x' is not a number"},
        // Quotes in the password would mislead the masking of libpq's quotes.
        {"postgresql://u:ab\"cd3\"ef@[h/site", "ab\"cd3\"ef", "postgresql://u:***@[h/site",
         "libpq cannot read it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const ServerUrl s = checkServerUrl(c.url);
        EXPECT_EQ(s.shown, c.shown);
        EXPECT_EQ(s.usable(), *c.problem == 0) << s.problem;
        EXPECT_NE(s.problem.find(c.problem), std::string::npos) << s.problem;
        if (*c.password == 0)
            continue;
        // Every piece of the password as the text holds it, and as libpq reads it.
        const std::string password = c.password;
        // A usable setting reaches libpq, whose messages pass through redact().
        const std::string libpqMessage =
            s.usable() ? s.redact("FATAL: password \"" + password + "\" refused") : "";
        for (const std::string& text : {s.shown, s.problem, libpqMessage}) {
            EXPECT_EQ(text.find(password), std::string::npos) << text;
            for (size_t part = 0; part + 4 <= password.size(); ++part)
                EXPECT_EQ(text.find(password.substr(part, 4)), std::string::npos) << text;
        }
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
