/*
 * Tests for the site command line, CApp start-up and exit, the timer and idle slots, and
 * AdjustTime. The AppTest fixture points XDG_CONFIG_HOME at a temporary directory, so each
 * settings file the profile reads or writes lies under it. It also hands the app a recording
 * message box and a fake clock, so every start-up failure can be checked by its text and icon.
 * Settings tests write the .ini before InitInstance or rewrite it between InitInstance and
 * ExitInstance, because start-up reads the seven flags and exit rereads the file and merges it.
 * The slot and AdjustTime tests use a bare CApp or the static function without the fixture.
 */
#include "App.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "CommandLine.h"
#include "DisplayFlags.h"
#include "LogSink.h"
#include "TestSupport.h"
#include "platform/time/fake_clock.h"

namespace fs = std::filesystem;

namespace {

// ---- command line ------------------------------------------------------------

TEST(CommandLine, SelectsDirectoryFilesAndTitles) {
  // Each row is a command-line text and the directory, files and titles it must give. For example,
  // "site site1.old" splits at the last blank into directory "site" and name "site1.old". The
  // extension is dropped, giving site1.mdb, site1.mdw and the second pair of titles. A text with
  // no name after the directory keeps the default files and titles.
  struct Case {
    const char* text;
    const char* directory;
    const char* db;
    const char* wg;
    const char* title;
    const char* longTitle;
  } cases[] = {
      {"", "", "drovana.mdb", "drovana.mdw", "Drovana - TKZ", "Drovana Communications Server"},
      {"    ", "", "drovana.mdb", "drovana.mdw", "Drovana - TKZ",
       "Drovana Communications Server"},
      {"site", "site", "drovana.mdb", "drovana.mdw", "Drovana - TKZ",
       "Drovana Communications Server"},
      {"site site1", "site", "site1.mdb", "site1.mdw", "Calvera - TKZ",
       "Calvera Communications Server"},
      {"site site1.old", "site", "site1.mdb", "site1.mdw", "Calvera - TKZ",
       "Calvera Communications Server"},
      // The last blank separates, so the directory keeps the first one.
      {"site  site1", "site ", "site1.mdb", "site1.mdw", "Calvera - TKZ",
       "Calvera Communications Server"},
      {"site ", "site", "drovana.mdb", "drovana.mdw", "Drovana - TKZ",
       "Drovana Communications Server"},
      {"   site", "site", "drovana.mdb", "drovana.mdw", "Drovana - TKZ",
       "Drovana Communications Server"},
      {"  \t site site1", "site", "site1.mdb", "site1.mdw", "Calvera - TKZ",
       "Calvera Communications Server"},
      // A blank inside the directory name needs a database name after it.
      {"my site", "my", "site.mdb", "site.mdw", "Calvera - TKZ", "Calvera Communications Server"},
      {"my site x", "my site", "x.mdb", "x.mdw", "Calvera - TKZ",
       "Calvera Communications Server"},
      // A name that is only an extension leaves the default files.
      {"site .old", "site", "drovana.mdb", "drovana.mdw", "Drovana - TKZ",
       "Drovana Communications Server"},
      {"/srv/sites/a b.c.d", "/srv/sites/a", "b.mdb", "b.mdw", "Calvera - TKZ",
       "Calvera Communications Server"},
  };
  // SCOPED_TRACE names the row, so a failing expectation says which command line produced it.
  for (const Case& c : cases) {
    const SiteChoice s = ParseCommandLine(c.text);
    SCOPED_TRACE(std::string("command line \"") + c.text + "\"");
    EXPECT_EQ(s.directory, c.directory);
    EXPECT_EQ(s.databaseFile, c.db);
    EXPECT_EQ(s.workgroupFile, c.wg);
    EXPECT_EQ(s.windowTitle, c.title);
    EXPECT_EQ(s.longTitle, c.longTitle);
  }
}

// argv[0] is skipped and the rest is joined with one blank, so argc 1 gives "". Parsing "my site
// name.x" splits at the last blank, so the directory keeps its inner blank only because a name
// follows it.
TEST(CommandLine, ArgumentsAreJoinedBySingleBlanks) {
  const char* argv[] = {"TKZ_App", "my site", "name.x"};
  EXPECT_EQ(JoinArguments(3, argv), "my site name.x");
  EXPECT_EQ(JoinArguments(1, argv), "");
  EXPECT_EQ(ParseCommandLine(JoinArguments(3, argv)).directory, "my site");
}

// ---- start-up and settings -----------------------------------------------------

class AppTest : public ::testing::Test {
 protected:
  // Redirecting XDG_CONFIG_HOME before any InitInstance makes ReadSettings use the file under
  // config_, which is SettingsPath(). SetHeadless(false) overrides CApp's default of true, so
  // OpenDocument adds no StreamEcho to standard output.
  AppTest() {
    const char* old = getenv("XDG_CONFIG_HOME");
    hadXdg_ = old != nullptr;
    if (hadXdg_) oldXdg_ = old;
    setenv("XDG_CONFIG_HOME", (config_.path()).c_str(), 1);
    g_bDiskLogActive = false;
    app_.SetMessageBox(&box_);
    app_.SetClock(&clock_);
    app_.SetHeadless(false);
  }
  // Puts XDG_CONFIG_HOME back as it was, or removes it if it was not set.
  ~AppTest() override {
    if (hadXdg_)
      setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  // The file the profile must use: config home, then kSettingsFolder, then kSettingsName with
  // ".ini".
  fs::path SettingsPath() const {
    return config_.path() / "Velmora" / "Drovana Communications System.ini";
  }
  // A site directory holding the given files.
  fs::path MakeSite(const char* name, std::initializer_list<const char*> files) {
    // The files are left empty, because start-up only stats the database and workgroup files and
    // never reads them.
    const fs::path dir = sites_.path() / name;
    fs::create_directories(dir);
    for (const char* f : files) WriteFile(dir / f, "");
    return dir;
  }

  // Started on a new site with time stamps off (the day file's lines are
  // then as logged); returns the site.
  fs::path StartWithoutTimeStamps() {
    // The file's "Time Stamp Log=0" is needed. ReadSettings stores 1 for any of the seven keys the
    // file lacks, which would undo the false set on the next line.
    const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
    g_bTimeStampLog = false;
    fs::create_directories(SettingsPath().parent_path());
    WriteFile(SettingsPath(), "[Settings]\nTime Stamp Log=0\n");
    app_.SetCommandLine(site.string());
    EXPECT_TRUE(app_.InitInstance());
    return site;
  }

  // app_ is declared last, so it is destroyed first, while box_ and clock_, which it points to but
  // does not own, still exist.
  FlagGuard flags_;
  CwdGuard cwd_;
  TempDir config_, sites_;
  bool hadXdg_ = false;
  std::string oldXdg_;
  RecordingMessageBox box_;
  platform::time::FakeClock clock_;
  CApp app_;
};

// The same app_ runs every case. InitInstance clears m_bReachedDocument on entry, so
// ReachedDocument() is false for each case that stops before OpenDocument. Every failure goes
// through ShowMessage, hence exactly one text with the kStop icon.
TEST_F(AppTest, StartupFailuresShowTheirMessageAndStartNoDocument) {
  const fs::path empty = MakeSite("empty", {});
  const fs::path noWorkgroup = MakeSite("nowg", {"drovana.mdb"});
  const fs::path calvera = MakeSite("calvera", {"drovana.mdb", "drovana.mdw"});
  const fs::path both = MakeSite("both", {"drovana.mdb", "drovana.pg", "drovana.mdw"});
  const fs::path pgNoWorkgroup = MakeSite("pgnowg", {"drovana.pg"});
  WriteFile(sites_.path() / "plainfile", "");
  struct Case {
    std::string commandLine;
    std::string message;
  } cases[] = {
      {"", "Error: Database subdirectory not specified.\n  Usage: TKZ_App <Database subdirectory>\n"},
      {"   ", "Error: Database subdirectory not specified.\n  Usage: TKZ_App <Database subdirectory>\n"},
      {(sites_.path() / "missing").string(),
       "Error: Unable to change to subdirectory \"" + (sites_.path() / "missing").string() + "\"."},
      {(sites_.path() / "plainfile").string(),
       "Error: Unable to change to subdirectory \"" + (sites_.path() / "plainfile").string() +
           "\"."},
      // The file is named with the directory it was looked for in.
      {empty.string(), "Error: Unable to open \"" + (empty / "drovana.mdb").string() + "\"."},
      {noWorkgroup.string() + "/", "Error: Unable to open \"" + (noWorkgroup / "drovana.mdw").string() + "\"."},
      {calvera.string() + " site1.old", "Error: Unable to open \"" + (calvera / "site1.mdb").string() + "\"."},
      // One database per site: an SQLite file or a PostgreSQL server's.
      {both.string(), "Error: The site \"" + both.string() +
                          "\" holds both \"drovana.mdb\" and \"drovana.pg\"; remove the one it does not use."},
      {pgNoWorkgroup.string(), "Error: Unable to open \"" + (pgNoWorkgroup / "drovana.mdw").string() + "\"."},
  };
  // The rows run in order: no directory, then a chdir that fails, then a missing database, then a
  // missing workgroup. After them come a site holding both database kinds and a .pg site without
  // its workgroup. For "nowg/", shownDir already ends in '/', so no second slash is added.
  for (const Case& c : cases) {
    SCOPED_TRACE("command line \"" + c.commandLine + "\"");
    box_.Clear();
    app_.SetCommandLine(c.commandLine);
    EXPECT_FALSE(app_.InitInstance());
    ASSERT_EQ(box_.texts().size(), 1u);
    EXPECT_EQ(box_.texts()[0], c.message);
    EXPECT_EQ(box_.icons()[0], MessageBoxPort::Icon::kStop);
    EXPECT_FALSE(app_.ReachedDocument());
    EXPECT_EQ(app_.LogView(), nullptr);
    EXPECT_EQ(g_pLogView.load(), nullptr);
  }
}

// No document factory is set, so OpenDocument logs "no database is opened" and still returns true.
// ExitInstance returns 0 because m_nDocExitStatus is only set from a document. CloseDocument
// resets the log view, which the last check sees through g_pLogView.
TEST_F(AppTest, StartsOnASiteAndSelectsItsFilesAndTitles) {
  const fs::path site = MakeSite("s", {"site1.mdb", "site1.mdw"});
  app_.SetCommandLine(site.string() + " site1.old");
  ASSERT_TRUE(app_.InitInstance());
  EXPECT_TRUE(box_.texts().empty());
  // Compared with fs::canonical because the process's current directory is reported with symlinks
  // resolved, while site may reach the temporary directory through one.
  EXPECT_EQ(fs::current_path(), fs::canonical(site));
  EXPECT_EQ(g_strDatabaseFile, "site1.mdb");
  EXPECT_EQ(g_strWorkgroupFile, "site1.mdw");
  EXPECT_EQ(g_strWindowTitle, "Calvera - TKZ");
  EXPECT_EQ(g_strLongTitle, "Calvera Communications Server");
  ASSERT_NE(app_.LogView(), nullptr);
  EXPECT_EQ(g_pLogView.load(), app_.LogView());
  EXPECT_NE(app_.LogView()->CopyAllText().find("no database is opened"), std::string::npos);
  EXPECT_EQ(app_.ExitInstance(), 0);
  EXPECT_EQ(g_pLogView.load(), nullptr);
}

TEST_F(AppTest, ASiteOnAPostgresServerOpensTheDatabaseItsPgFileNames) {
  const fs::path site = MakeSite("s", {"site1.pg", "site1.mdw"});
  app_.SetCommandLine(site.string() + " site1");
  ASSERT_TRUE(app_.InitInstance());
  EXPECT_TRUE(box_.texts().empty());
  EXPECT_EQ(g_strDatabaseFile, "site1.pg");
  EXPECT_EQ(g_strWorkgroupFile, "site1.mdw");
  EXPECT_TRUE(fs::exists(site / "site1.pg.lock")) << "one server per site holds for it too";
  EXPECT_EQ(app_.ExitInstance(), 0);
}

// The lock file holds the holder's pid and a newline. A second CApp in the same process sees
// kTaken, and its message names that pid from holder(). Starting it on site1 uses site1.mdb.lock,
// a different lock, so it starts. Once app_'s ExitInstance releases drovana.mdb.lock, the second
// app can take it.
TEST_F(AppTest, OneServerPerSiteASecondIsRefusedUntilTheFirstHasExited) {
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw", "site1.mdb", "site1.mdw"});
  app_.SetCommandLine(site.string());
  ASSERT_TRUE(app_.InitInstance());
  EXPECT_EQ(ReadFile(site / "drovana.mdb.lock"), std::to_string(getpid()) + "\n");

  RecordingMessageBox box;
  CApp second;
  second.SetMessageBox(&box);
  second.SetClock(&clock_);
  second.SetCommandLine(site.string());
  EXPECT_FALSE(second.InitInstance());
  ASSERT_EQ(box.texts().size(), 1u);
  EXPECT_EQ(box.texts()[0], "Error: Another TKZ_App (process " + std::to_string(getpid()) +
                                ") is already serving the database \"drovana.mdb\" in \"" + site.string() +
                                "\".\nOnly one server may run on a site; this one does not start.");
  // TakeSiteLock fails before OpenDocument runs, so the refused app never reaches the document.
  EXPECT_FALSE(second.ReachedDocument());

  // The site's other database is another site's server.
  second.SetCommandLine(site.string() + " site1");
  EXPECT_TRUE(second.InitInstance());
  second.ExitInstance();

  app_.ExitInstance();
  box.Clear();
  second.SetCommandLine(site.string());
  EXPECT_TRUE(second.InitInstance());
  EXPECT_TRUE(box.texts().empty());
  second.ExitInstance();
}

// A symlink at the lock path must make Take report kUnavailable. TakeSiteLock then warns on
// standard error and returns true, so InitInstance succeeds. The message shows the relative path
// because PathFor gets g_strDatabaseFile, which is relative after chdir.
TEST_F(AppTest, ALockFileThatCannotBeMadeIsSaidAndStartUpGoesOn) {
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  fs::create_symlink(site / "elsewhere", site / "drovana.mdb.lock");  // never followed
  app_.SetCommandLine(site.string());
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(app_.InitInstance());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with start position 0 can only match at 0, so this is a prefix test.
  EXPECT_EQ(err.rfind("Warning: The site lock \"drovana.mdb.lock\" cannot be made (", 0), 0u) << err;
  // The symlink's target must not have been created through the link.
  EXPECT_FALSE(fs::exists(site / "elsewhere"));
  app_.ExitInstance();
}

// A lock file that cannot be made in a directory without write access is
// said to be for that reason, not for the missing file the fallback (an
// existing file opened for reading) then finds.  Root may write anywhere,
// so the attempt runs as an unprivileged user then.
TEST(SiteLock, ALockFileThatCannotBeMadeNamesTheRealCause) {
  // The site directory is made read-only (0555) so the lock file cannot be created there. The
  // attempt runs in a forked child so that dropping root cannot affect the test process. The child
  // sends why() through the pipe. Its exit code is 0 for kUnavailable, 1 for any other result, 2
  // if privileges could not be dropped (the test is then skipped) and 3 if the pipe write failed.
  TempDir dir;
  const fs::path site = dir.path() / "ro";
  fs::create_directories(site);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(site.c_str(), 0555), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // The group is changed before the user, because once the user is no longer root, setgid would
    // be refused.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    SiteLock lock;
    const bool unavailable = lock.Take(SiteLock::PathFor((site / "drovana.mdb").string())) ==
                             SiteLock::Result::kUnavailable;
    const std::string why = lock.why();
    if (::write(out[1], why.data(), why.size()) < 0) ::_exit(3);
    ::_exit(unavailable ? 0 : 1);
  }
  ::close(out[1]);
  std::string why;
  char buf[256];
  // End of file comes only after every write end is closed: the parent closed its own copy above,
  // and the child's closes at _exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no unprivileged user to run as";
  ASSERT_EQ(WEXITSTATUS(status), 0) << why;
  // The reason must be the permission error of the create, not a missing-file error.
  EXPECT_EQ(why, std::strerror(EACCES));
}

// Records what the application does with its document.
class RecordingDocument final : public CDocument {
 public:
  // Appends each event to a vector owned by the test. opens decides what OnNewDocument returns,
  // and exitStatus is what ExitStatus returns.
  RecordingDocument(std::vector<std::string>& events, bool opens, int exitStatus = 0)
      : events_(events), opens_(opens), exitStatus_(exitStatus) {}
  ~RecordingDocument() override { events_.push_back("destroyed"); }
  bool OnNewDocument() override {
    events_.push_back("open");
    return opens_;
  }
  // Records whether the global log view still exists. CloseDocument closes the document before
  // resetting m_pLogView.
  void OnCloseDocument() override {
    // The log view still exists while the document closes.
    events_.push_back(g_pLogView.load() != nullptr ? "close, log view there" : "close, no log view");
  }
  int ExitStatus() const override { return exitStatus_; }

 private:
  std::vector<std::string>& events_;
  bool opens_;
  int exitStatus_;
};

// When the open succeeds, ExitInstance gives open, close with the log view present, then
// destroyed. When it fails, OpenDocument resets the document without OnCloseDocument, and
// InitInstance releases the site lock.
TEST_F(AppTest, TheDocumentIsOpenedOnTheSiteAndClosedBeforeTheLogViewGoes) {
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  for (bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "open succeeds" : "open fails");
    std::vector<std::string> events;
    app_.SetDocumentFactory([&events, opens] { return std::make_unique<RecordingDocument>(events, opens); });
    app_.SetCommandLine(site.string());
    EXPECT_EQ(app_.InitInstance(), opens);
    if (opens) {
      EXPECT_NE(app_.Document(), nullptr);
      app_.ExitInstance();
      EXPECT_EQ(events, (std::vector<std::string>{"open", "close, log view there", "destroyed"}));
    } else {
      // A failed open destroys the document without its close.
      EXPECT_EQ(app_.Document(), nullptr);
      EXPECT_EQ(events, (std::vector<std::string>{"open", "destroyed"}));
    }
    // Clearing the factory drops the lambda, which holds a reference to this iteration's events
    // vector.
    app_.SetDocumentFactory(nullptr);
  }
}

// A document that ended the run because of a failure (its database
// replaced underneath) makes the exit status non-zero, so that a service
// manager starts the server again.
TEST_F(AppTest, TheExitStatusIsTheOneTheClosedDocumentAsksFor) {
  // CloseDocument copies the document's ExitStatus into m_nDocExitStatus, and ExitInstance returns
  // it, so 0 and 1 both come back unchanged.
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  for (int status : {0, 1}) {
    SCOPED_TRACE(status);
    std::vector<std::string> events;
    app_.SetDocumentFactory([&events, status] { return std::make_unique<RecordingDocument>(events, true, status); });
    app_.SetCommandLine(site.string());
    ASSERT_TRUE(app_.InitInstance());
    EXPECT_EQ(app_.ExitInstance(), status);
    app_.SetDocumentFactory(nullptr);
  }
}

// ReadSettings runs before the command line is parsed, so the empty command line still reads
// settings. GetInt's default of 1 turns all seven on. g_bCommFaults is in neither table, so it
// stays false. With "Log to disk" on, ReadSettings calls SetLogToDisk(true), which the disk-log
// check depends on.
TEST_F(AppTest, NoSettingsFileGivesEverySwitchOn) {
  for (std::atomic<bool>* f : {&g_bCommDebug, &g_bIpcCommDebug, &g_bDocDebug, &g_bInSysTray,
                               &g_bTimeStampLog, &g_bLogToDisk, &g_bDirectConnectDebug})
    f->store(false);
  g_bCommFaults = false;
  app_.SetCommandLine("");
  EXPECT_FALSE(app_.InitInstance());  // settings are read before the command line
  EXPECT_EQ(app_.SettingsFile(), SettingsPath());
  EXPECT_TRUE(g_bCommDebug && g_bIpcCommDebug && g_bDocDebug && g_bInSysTray && g_bTimeStampLog &&
              g_bLogToDisk && g_bDirectConnectDebug);
  EXPECT_FALSE(g_bCommFaults);
  EXPECT_TRUE(g_bDiskLogActive);  // "Log to disk" switches the disk log on at once
}

// Every key read as 0 gives false, and because "Log to disk" is off, SetLogToDisk is never called.
TEST_F(AppTest, ZerosAreReadBack) {
  fs::create_directories(SettingsPath().parent_path());
  WriteFile(SettingsPath(),
            "[Settings]\nComm Debug Messages=0\nIPC Comm Debug Messages=0\n"
            "Doc Debug Messages=0\nInSysTray=0\nTime Stamp Log=0\nLog to disk=0\n"
            "Direct Connect Comms Debug=0\n");
  app_.SetCommandLine("");
  app_.InitInstance();
  EXPECT_FALSE(g_bCommDebug || g_bIpcCommDebug || g_bDocDebug || g_bInSysTray ||
               g_bTimeStampLog || g_bLogToDisk || g_bDirectConnectDebug);
  EXPECT_FALSE(g_bDiskLogActive);
}

// A flag is on when the read value is not 0, so 7 and -1 both give true. The absent "Comm Debug
// Messages" takes the default of 1.
TEST_F(AppTest, NonZeroValuesReadAsOn) {
  fs::create_directories(SettingsPath().parent_path());
  WriteFile(SettingsPath(), "[Settings]\nInSysTray=7\nDoc Debug Messages=-1\nLog to disk=0\n");
  app_.SetCommandLine("");
  app_.InitInstance();
  EXPECT_TRUE(g_bInSysTray);
  EXPECT_TRUE(g_bDocDebug);
  EXPECT_FALSE(g_bLogToDisk);
  EXPECT_TRUE(g_bCommDebug);
}

// The settings file did not exist at start, so Has is false for each flag and every one is written
// with its current value. IPC Comm Debug and InSysTray are 0 and the rest 1. The output follows
// kWriteOrder, which places InSysTray sixth, unlike kReadOrder.
TEST_F(AppTest, ExitWritesTheSevenSettingsInOrderAndNeverCommFaults) {
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  app_.SetCommandLine(site.string());
  ASSERT_TRUE(app_.InitInstance());
  // The menu commands change the switches in between.
  g_bIpcCommDebug = false;
  g_bInSysTray = false;
  g_bCommFaults = true;
  EXPECT_EQ(app_.ExitInstance(), 0);
  EXPECT_EQ(ReadFile(SettingsPath()),
            "[Settings]\n"
            "Comm Debug Messages=1\n"
            "IPC Comm Debug Messages=0\n"
            "Doc Debug Messages=1\n"
            "Time Stamp Log=1\n"
            "Log to disk=1\n"
            "InSysTray=0\n"
            "Direct Connect Comms Debug=1\n");
}

// The expected output shows keys match without regard to case. "time stamp log=0" was read as 0
// and removed before "Time Stamp Log" was written. Doc Debug changing from 1 to 0 sets write, so
// all seven are removed and appended after Recent. Unchanged flags keep the values the file held.
TEST_F(AppTest, ExitWritesTheSevenSettingsInOrderOverAFileHoldingThemInAnother) {
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  fs::create_directories(SettingsPath().parent_path());
  WriteFile(SettingsPath(),
            "[Window]\nLeft=10\n\n"
            "[Settings]\nInSysTray=0\nDirect Connect Comms Debug=0\nRecent=site1\n"
            "Comm Debug Messages=0\nLog to disk=0\ntime stamp log=0\nDoc Debug Messages=1\n"
            "IPC Comm Debug Messages=1\n\n"
            "[Other]\nKey=value\n");
  app_.SetCommandLine(site.string());
  ASSERT_TRUE(app_.InitInstance());
  g_bDocDebug = false;
  EXPECT_EQ(app_.ExitInstance(), 0);
  // Other keys and sections stay; the seven follow in the write order.
  EXPECT_EQ(ReadFile(SettingsPath()),
            "[Window]\nLeft=10\n\n"
            "[Settings]\n"
            "Recent=site1\n"
            "Comm Debug Messages=0\n"
            "IPC Comm Debug Messages=1\n"
            "Doc Debug Messages=0\n"
            "Time Stamp Log=0\n"
            "Log to disk=0\n"
            "InSysTray=0\n"
            "Direct Connect Comms Debug=0\n\n"
            "[Other]\nKey=value\n");
}

// An administrator edits the settings of a running server: at the stop
// only what the server itself changed meanwhile is written, and the edit
// survives.
TEST_F(AppTest, ASettingsFileEditedDuringARunKeepsTheEditAfterTheStop) {
  // Start-up reads Comm=1, Doc=1, InSysTray=1 and defaults the other four to 1. At exit, Comm and
  // Doc are unchanged and present, so the edited 0s stay. InSysTray changed, so it is written as
  // 0. The four keys absent from the file are written with the server's 1.
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  fs::create_directories(SettingsPath().parent_path());
  WriteFile(SettingsPath(), "[Settings]\nComm Debug Messages=1\nDoc Debug Messages=1\nInSysTray=1\n");
  app_.SetCommandLine(site.string());
  ASSERT_TRUE(app_.InitInstance());
  WriteFile(SettingsPath(), "[Settings]\nComm Debug Messages=0\nDoc Debug Messages=0\nInSysTray=1\n");
  g_bInSysTray = false;  // the operator's own change, through the menu
  EXPECT_EQ(app_.ExitInstance(), 0);
  EXPECT_EQ(ReadFile(SettingsPath()),
            "[Settings]\n"
            "Comm Debug Messages=0\n"
            "IPC Comm Debug Messages=1\n"
            "Doc Debug Messages=0\n"
            "Time Stamp Log=1\n"
            "Log to disk=1\n"
            "InSysTray=0\n"
            "Direct Connect Comms Debug=1\n");
}

// All seven are present and none changed, so write stays false and ExitInstance returns before
// Save. The appended note survives byte for byte.
TEST_F(AppTest, ARunThatChangedNoSettingLeavesTheFileAsItIs) {
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  fs::create_directories(SettingsPath().parent_path());
  const std::string all =
      "[Settings]\nInSysTray=1\nDirect Connect Comms Debug=0\nComm Debug Messages=0\nLog to disk=1\n"
      "Time Stamp Log=1\nDoc Debug Messages=0\nIPC Comm Debug Messages=0\n";
  WriteFile(SettingsPath(), all);
  app_.SetCommandLine(site.string());
  ASSERT_TRUE(app_.InitInstance());
  const std::string edited = all + "; the administrator's note\n";
  WriteFile(SettingsPath(), edited);
  EXPECT_EQ(app_.ExitInstance(), 0);
  EXPECT_EQ(ReadFile(SettingsPath()), edited);
}

// The day file is named for the fake clock's weekday and lands in the site directory, the current
// directory when the log view is created. Its first line is the start-up LogPrintf.
TEST_F(AppTest, DayFileLandsInTheSiteDirectory) {
  const fs::path site = StartWithoutTimeStamps();
  app_.ExitInstance();
  const std::string day = ReadFile(site / "Thursday.log");  // the fake clock's day
  EXPECT_EQ(day.rfind("Drovana - TKZ: site directory \"" + site.string() + "\"", 0), 0u) << day;
}

// The counts of lines folded when the program ends are in the day file.
TEST_F(AppTest, ExitWritesTheCountOfAFloodIntoTheDayFile) {
  // Of ten equal lines, three are written and the other seven are folded. FlushRepeats in
  // CloseDocument writes that count of 7 before the log view is reset.
  const fs::path site = StartWithoutTimeStamps();
  for (int i = 0; i < 10; ++i) LogPrintf("Error: flooded.\n");
  app_.ExitInstance();
  const std::string day = ReadFile(site / "Thursday.log");
  EXPECT_NE(day.find("Error: flooded.\nError: flooded.\nError: flooded.\n"
                     "Error: flooded. (repeated 7 more times in 1 s)\n"),
            std::string::npos)
      << day;
}

// A FIFO in place of the settings file neither holds start-up nor is
// replaced at exit: the defaults are used and both ends say so.
TEST_F(AppTest, ASettingsFileThatIsAFifoGivesTheDefaultsAndIsLeftAsItIs) {
  // Load refuses a FIFO as "not a regular file", so start-up uses the defaults (InSysTray becomes
  // true). At exit the failed reread returns before any write, so the FIFO stays and both warnings
  // reach standard error.
  const fs::path site = MakeSite("s", {"drovana.mdb", "drovana.mdw"});
  fs::create_directories(SettingsPath().parent_path());
  ASSERT_EQ(::mkfifo(SettingsPath().c_str(), 0600), 0);
  g_bInSysTray = false;
  app_.SetCommandLine(site.string());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(app_.InitInstance());
  EXPECT_TRUE(g_bInSysTray);
  EXPECT_EQ(app_.ExitInstance(), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("was not read (not a regular file); the defaults are used."), std::string::npos) << err;
  EXPECT_NE(err.find("Warning: the settings were not written"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_fifo(SettingsPath()));
}

// ---- timer and idle slots ----------------------------------------------------

struct Calls {
  std::vector<std::pair<int, std::uint32_t>> ticks;
};
// Tags its calls with 1, so its entries can be told from TickB's.
int TickA(void* ctx, std::uint32_t id) {
  static_cast<Calls*>(ctx)->ticks.push_back({1, id});
  return 0;
}
int TickB(void* ctx, std::uint32_t id) {
  static_cast<Calls*>(ctx)->ticks.push_back({2, id});
  return 0;
}
// Counts each call and returns 1, which makes OnIdle return true.
std::uint8_t IdleMore(void* ctx) {
  ++*static_cast<int*>(ctx);
  return 1;
}

// Add fills only slot 0 and ignores a second registration while still returning true. Remove
// clears the slot only when both fn and ctx match. So the first two ticks reach TickA, the third
// reaches nothing, and TickB is never called.
TEST(AppSlots, TimerSlotKeepsItsFirstRegistrationUntilRemovedByTheSamePair) {
  CApp app;
  Calls a, b;
  EXPECT_TRUE(app.AddTimerCallback(TickA, &a));
  EXPECT_TRUE(app.AddTimerCallback(TickB, &b));  // slot taken: ignored
  app.OnTimerTick(1);
  EXPECT_TRUE(app.RemoveTimerCallback(TickA, &b));  // other ctx: ignored
  EXPECT_TRUE(app.RemoveTimerCallback(TickB, &a));  // other fn: ignored
  app.OnTimerTick(1);
  EXPECT_TRUE(app.RemoveTimerCallback(TickA, &a));
  app.OnTimerTick(1);
  EXPECT_EQ(a.ticks, (std::vector<std::pair<int, std::uint32_t>>{{1, 1}, {1, 1}}));
  EXPECT_TRUE(b.ticks.empty());
}

// OnIdle calls IdleMore once, so idle becomes 1. Disabling returns the previous 1. Tick 1 and the
// next OnIdle are then skipped without calling either function. Enabling returns 0, and tick 7 is
// recorded. After ClearIdleCallback, OnIdle is false.
TEST(AppSlots, DisabledCallbacksAreNotCalled) {
  CApp app;
  Calls a;
  int idle = 0;
  app.AddTimerCallback(TickA, &a);
  app.SetIdleCallback(IdleMore, &idle);
  EXPECT_TRUE(app.OnIdle(0));
  EXPECT_EQ(app.EnableCallbacks(0), 1);
  app.OnTimerTick(1);
  EXPECT_FALSE(app.OnIdle(0));
  EXPECT_EQ(app.EnableCallbacks(1), 0);
  app.OnTimerTick(7);
  EXPECT_EQ(a.ticks, (std::vector<std::pair<int, std::uint32_t>>{{1, 7}}));
  EXPECT_EQ(idle, 1);
  app.ClearIdleCallback(IdleMore, &idle);
  EXPECT_FALSE(app.OnIdle(0));
}

// ---- AdjustTime --------------------------------------------------------------

class TzGuard {
 public:
  // tzset after setenv makes the timezone global and localtime_r use the new TZ. The destructor
  // restores TZ and calls tzset again.
  explicit TzGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

constexpr std::time_t kJan15_2021 = 1610712000;  // 2021-01-15 12:00:00 UTC
constexpr std::time_t kJul15_2021 = 1626350400;  // 2021-07-15 12:00:00 UTC

// offset is -timezone, plus 3600 when tm_isdst is set. EST5EDT gives timezone 18000, so the offset
// is -18000 in January and -14400 in July. NZST-12 gives +43200, and January, its daylight-saving
// season, gives 46800.
TEST(AdjustTime, AddsTheLocalOffsetAndAnHourOfDaylightSaving) {
  struct Case {
    const char* tz;
    std::time_t t;
    std::time_t offset;
  } cases[] = {
      {"UTC0", kJan15_2021, 0},
      {"IST-5:30", kJan15_2021, 19800},
      {"EST5EDT,M3.2.0,M11.1.0", kJan15_2021, -18000},
      {"EST5EDT,M3.2.0,M11.1.0", kJul15_2021, -14400},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", kJan15_2021, 46800},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3", kJul15_2021, 43200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    TzGuard tz(c.tz);
    EXPECT_EQ(CApp::AdjustTime(c.t, false), c.t + c.offset);
    EXPECT_EQ(CApp::AdjustTime(c.t, true), c.t - c.offset);
  }
}

TEST(AdjustTime, RoundTripReturnsTheTimeExceptAcrossADaylightSavingChange) {
  TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
  for (std::time_t t : {kJan15_2021, kJul15_2021, kJan15_2021 + 86400 * 100 + 1234}) {
    EXPECT_EQ(CApp::AdjustTime(CApp::AdjustTime(t, false), true), t);
    EXPECT_EQ(CApp::AdjustTime(CApp::AdjustTime(t, true), false), t);
  }
  // 2021-03-14 08:00 UTC is 04:00 EDT, an hour after the change; its local
  // value falls before the change, so the way back uses standard time.
  const std::time_t afterChange = 1615708800;
  // The forward step subtracts 14400, landing at 04:00 treated as UTC, which is before the change.
  // That instant converts with standard time, so the way back adds 18000: t - 14400 + 18000 = t +
  // 3600.
  EXPECT_EQ(CApp::AdjustTime(CApp::AdjustTime(afterChange, false), true), afterChange + 3600);
}

// localtime_r fails for the largest time_t, so AdjustTime queues an error and returns t unchanged.
// Time stamps and the disk log are switched off, so the local LogBuffer's text is exactly that one
// line.
TEST(AdjustTime, UnconvertibleTimeIsLoggedAndReturnedUnchanged) {
  FlagGuard flags;
  g_bTimeStampLog = false;
  g_bDiskLogActive = false;
  platform::time::FakeClock clock;
  LogBuffer log(clock);
  const std::time_t huge = std::numeric_limits<std::time_t>::max();
  EXPECT_EQ(CApp::AdjustTime(huge, false), huge);
  EXPECT_EQ(log.CopyAllText(), "Error: CApp::AdjustTime() failed, TimeT = 0x7fffffffffffffff.\n");
}

}  // namespace
