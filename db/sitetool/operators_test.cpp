// The site tool's operator commands on a site it made, and the first line
// of its status: whether a server holds the site's lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../tests/site_db.h"
#include "RunProgram.h"
#include "SiteLock.h"
#include "dao/engine.h"
#include "dao/errors.h"

namespace drovana::site {
namespace {

int RunTool(const std::vector<std::string>& args, const std::string& input, std::string* out) {
  return drovana::test::RunProgram(DROVANA_SITE_EXE, args, input, out);
}

// Whether the account logs in with the password, and as an administrator.
std::string Login(const std::string& mdw, const std::string& user, const std::string& password) {
  dao::Engine engine;
  engine.SetSystemDatabase(mdw);
  try {
    dao::Workspace ws = engine.CreateWorkspace("", user, password);
    dao::User u = ws.Users(user);
    for (int g = 0; g < u.GroupCount(); ++g)
      if (u.GroupName(g) == "Administrators") return "administrator";
    return "user";
  } catch (const dao::Error&) {
    return "refused";
  }
}

class OperatorTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/operators.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/site";
    std::string out;
    ASSERT_EQ(RunTool({dir_, "--operator", "Op", "--password", "pw"}, "", &out), 0) << out;
    mdw_ = dir_ + "/drovana.mdw";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_, dir_, mdw_;
};

TEST_F(OperatorTool, AddRemoveAndPasswdKeepTheCreationRulesAndAnAdministrator) {
  struct Step {
    std::vector<std::string> args;
    std::string input;  // standard input: the password
    int code;
    const char* printed;
  };
  const Step steps[] = {
      {{"add", "Op2"}, "pw2\n", 0, "Added the operator Op2 to Administrators"},
      {{"add", "op2"}, "x\n", 1, "exists already"},
      {{"add", "tkz"}, "x\n", 2, "The name TKZ is the server's own account."},
      {{"add", std::string(51, 'n')}, "x\n", 2, "1 to 50 characters"},
      {{"add", "Op3"}, "\n", 2, "The operator needs a password."},
      {{"add", "Op3"}, "", 2, "no password read"},
      {{"add", "Op3", "--password", "x"}, "", 2, "never given on the command line"},
      {{"passwd", "Op2"}, "new pw\n", 0, "Set a new password for the operator Op2"},
      {{"passwd", "Nobody"}, "x\n", 1, "There is no operator Nobody"},
      {{"passwd", "TKZ"}, "x\n", 2, "server's own account"},
      {{"remove", "TKZ"}, "", 1, "never removed"},
      {{"remove", "Nobody"}, "", 1, "There is no operator Nobody"},
      {{"remove", "OP"}, "", 0, "Removed the operator OP"},
      {{"remove", "Op2"}, "", 1, "is the last member of Administrators"},
      {{"rename", "Op2"}, "", 2, "add, remove or passwd"},
      {{"add"}, "", 2, "usage: drovana-site operator"},  // no operator named
  };
  for (const Step& s : steps) {
    // operator ACTION DIR [OPERATOR ...]
    std::vector<std::string> args{"operator", s.args[0], dir_};
    args.insert(args.end(), s.args.begin() + 1, s.args.end());
    std::string out;
    EXPECT_EQ(RunTool(args, s.input, &out), s.code) << s.args[0] << " " << s.args.back() << ": " << out;
    EXPECT_NE(out.find(s.printed), std::string::npos) << s.args[0] << " " << s.args.back() << ": " << out;
  }
  EXPECT_EQ(Login(mdw_, "Op2", "new pw"), "administrator");
  EXPECT_EQ(Login(mdw_, "Op2", "pw2"), "refused");
  EXPECT_EQ(Login(mdw_, "Op", "pw"), "refused");  // removed
  EXPECT_EQ(Login(mdw_, "TKZ", "vqd"), "user");   // the server's account untouched
  EXPECT_EQ(Login(mdw_, "Op3", ""), "refused");

  // A site that is not there changes nothing and says so.
  std::string out;
  EXPECT_EQ(RunTool({"operator", "remove", root_ + "/nosite", "Op2"}, "", &out), 1);
  EXPECT_NE(out.find("nosite/drovana.mdw"), std::string::npos) << out;
}

// A child process that holds the server's own lock on `path` until it is
// killed; its process id.
pid_t HoldSiteLock(const std::string& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    SiteLock lock;
    const char held = lock.Take(path) == SiteLock::Result::kHeld ? 'y' : 'n';
    (void)!write(ready[1], &held, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char held = 0;
  const bool ok = read(ready[0], &held, 1) == 1 && held == 'y';
  close(ready[0]);
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The first line of the status, with the server's own lock held by a child
// process, then with the file that child left when it was killed.
TEST(StatusServerLine, SaysWhetherAServerHoldsTheSiteLock) {
  drovana::db::test::SiteDb site;
  const std::string none = "No TKZ_App is running on this site; the status below is the last one written.";
  std::string out;
  ASSERT_EQ(RunTool({"status", site.dir()}, "", &out), 0) << out;
  EXPECT_EQ(out.substr(0, out.find('\n')), none);

  const pid_t server = HoldSiteLock(site.path() + ".lock");
  ASSERT_GT(server, 0);
  out.clear();
  EXPECT_EQ(RunTool({"status", site.dir()}, "", &out), 0) << out;
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "TKZ_App (process " + std::to_string(server) + ") is running on this site.");

  Kill(server);
  ASSERT_TRUE(std::filesystem::exists(site.path() + ".lock"));  // the file stays, with its id
  out.clear();
  EXPECT_EQ(RunTool({"status", site.dir()}, "", &out), 0) << out;
  EXPECT_EQ(out.substr(0, out.find('\n')), none);
}

}  // namespace
}  // namespace drovana::site
