/*
 * Tests Conninfo's parsing, its round trip through Text and its refusals, and the site-directory
 * helpers: which backend a directory's files choose, what a .pg file may hold, and how a held lock
 * on the database's lock file shows a running server. The SiteFiles fixture gives each test a
 * fresh temporary directory and removes it afterwards.
 */
#include "conninfo.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "serverlock.h"
#include "siteconn.h"

namespace drovana::site {
namespace {

TEST(Conninfo, ReadsWhatLibpqReadsAndWritesItBackTheSame) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  // Each case is parsed and its key checked, then written back and parsed again; the second Text
  // must equal the first, so Text's quoting is what Parse undoes.
  const Case cases[] = {
      {"host=db1 dbname=plant", "dbname", "plant"},
      {"  host = db1   dbname =plant ", "host", "db1"},
      {"dbname='my plant' host=x", "dbname", "my plant"},
      {R"(dbname='it\'s' host=x)", "dbname", "it's"},
      {R"(dbname=a\ b)", "dbname", "a b"},
      {"service=plant", "service", "plant"},
      {"dbname=a dbname=b", "dbname", "b"},
      {"sslmode=verify-full sslrootcert=/etc/drovana/root.crt", "sslrootcert", "/etc/drovana/root.crt"},
      {"options=''", "options", ""},
      // Backslashes and quotes inside a value are escaped when written.
      {R"(sslrootcert='C:\\certs\\it\'s.crt')", "sslrootcert", R"(C:\certs\it's.crt)"},
      {R"(application_name=\'office\')", "application_name", "'office'"},
      {R"(dbname=a\\b)", "dbname", R"(a\b)"},
  };
  for (const Case& c : cases) {
    const Conninfo parsed = Conninfo::Parse(c.text);
    EXPECT_EQ(parsed.Get(c.key), c.value) << c.text;
    const Conninfo again = Conninfo::Parse(parsed.Text());
    EXPECT_EQ(again.Text(), parsed.Text()) << c.text;
    EXPECT_EQ(again.Get(c.key), c.value) << c.text;
  }
}

TEST(Conninfo, RefusesPasswordsUrisAndWhatIsNotKeywordValue) {
  // Each string breaks a different rule: a password, a URI, a key without '=', '=' without a key,
  // a quoted word with no key, an unclosed quote, or nothing at all.
  for (const char* bad : {"host=db1 password=secret", "password='a b'", "postgresql://u:pw@db1/plant",
                          "postgres://db1/plant", "host", "=x", "host=db1 'x'", "dbname='open", "", "   "}) {
    EXPECT_THROW(Conninfo::Parse(bad), SiteError) << bad;
  }
  try {
    Conninfo::Parse("host=db1 password=secret");
  } catch (const SiteError& e) {
    // The password's value must not appear in the message, which must point to the password file
    // instead.
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the refusal must not repeat the password";
    EXPECT_NE(std::string(e.what()).find("password file"), std::string::npos);
  }
}

class SiteFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/sitefiles.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the new directory's path once it
    // succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& file, const std::string& text) { std::ofstream(dir_ + "/" + file) << text; }
  std::string dir_;
};

TEST_F(SiteFiles, TheDirectorysFilesChooseTheBackend) {
  // A .mdb file chooses SQLite, and a .pg file chooses PostgreSQL with its one non-comment line as
  // the connection string; both files at once are refused.
  EXPECT_THROW(LocateSite(dir_, "drovana"), SiteError);  // neither
  Write("drovana.mdb", "");
  EXPECT_EQ(LocateSite(dir_, "drovana").backend, SiteBackend::kSqlite);
  Write("plant.pg", "# the site's database\n\n  host=db1 dbname=plant user=plant_server\n# end\n");
  const SiteLocation pg = LocateSite(dir_, "plant");
  EXPECT_EQ(pg.backend, SiteBackend::kPostgres);
  EXPECT_EQ(pg.conninfo, "host=db1 dbname=plant user=plant_server");
  Write("drovana.pg", "service=drovana\n");
  try {
    LocateSite(dir_, "drovana");
    ADD_FAILURE() << "both files must be refused";
  } catch (const SiteError& e) {
    EXPECT_NE(std::string(e.what()).find("both"), std::string::npos) << e.what();
  }
}

TEST_F(SiteFiles, APgFileWithNoLineSeveralLinesOrAPasswordIsRefused) {
  for (const char* text : {"", "# only a comment\n\n", "host=a dbname=b\nhost=c dbname=d\n",
                           "host=a dbname=b password=pw\n", "postgresql://a/b\n"}) {
    Write("drovana.pg", text);
    EXPECT_THROW(LocateSite(dir_, "drovana"), SiteError) << text;
  }
  // A single line of 70000 characters must also be refused.
  Write("drovana.pg", std::string(70000, '#'));
  EXPECT_THROW(LocateSite(dir_, "drovana"), SiteError);
}

TEST_F(SiteFiles, ARunningServerIsSeenByTheLockOfItsDatabaseFile) {
  Write("drovana.pg", "service=drovana\n");
  Write("drovana.mdb.lock", "1\n");  // a lock file of the site's SQLite days, held by nobody
  const int fd = ::open((dir_ + "/drovana.pg.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "4242\n", 5), 5);
  // An exclusive flock on the .pg lock file, with a pid written in it, is what FindServer must
  // read as a running server with that pid.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const ServerOnSite s = FindServer(dir_, "drovana");
  EXPECT_EQ(s.state, ServerOnSite::State::kRunning);
  EXPECT_EQ(s.pid, 4242);
  ::close(fd);
  // Closing the descriptor drops the flock, so the same directory then reads as having no server
  // even though the pid is still in the file.
  EXPECT_EQ(FindServer(dir_, "drovana").state, ServerOnSite::State::kNotRunning);
}

}  // namespace
}  // namespace drovana::site
