// The launcher's buttons on the installation medium the build laid out:
// each command resolves to a program on the medium, and that program does
// its work.  apt-get, sudo and pkexec are stubs on PATH that record their
// arguments, so nothing is installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Launcher.h"
#include "Module1.h"
#include "PosixProgramStarter.h"

namespace startell {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NullView final : public LauncherView {
 public:
  Rect ScreenArea() const override { return Rect{0, 0, 28800, 16200}; }
  Rect MainRect() const override { return rect; }
  void SetMainRect(const Rect& r) override { rect = r; }
  bool MainMinimised() const override { return false; }
  void ShowForm(Form) override {}
  void CloseForm(Form) override {}
  void EndProgram() override {}
  void ReportError(const std::string& text) override { errors.push_back(text); }
  Rect rect{};
  std::vector<std::string> errors;
};

// Starts what the launcher asks for as PosixProgramStarter would find it on
// the medium, but waits for it, with the stubs first on PATH and no
// display, and keeps what it wrote and how it ended.
class WaitingStarter final : public ProgramStarter {
 public:
  WaitingStarter(fs::path medium, fs::path stubs, fs::path out)
      : finder_(std::move(medium)), stubs_(std::move(stubs)), out_(std::move(out)) {}

  StartResult Start(const StartRequest& request) override {
    ResolvedCommand rc = finder_.Resolve(request.commandLine);
    resolved.push_back(rc);
    if (!rc.error.empty()) return StartResult{false, rc.error};
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string path = stubs_.string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
      ::setenv("PATH", path.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("MEDIUM_IN_TERMINAL");
      FILE* f = ::freopen(out_.c_str(), "a", stdout);
      if (f == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(126);
      if (::freopen("/dev/null", "r", stdin) == nullptr) ::_exit(126);
      std::vector<char*> argv;
      for (std::string& s : rc.argv) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return StartResult{false, "fork/wait failed"};
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return StartResult{true, {}};
  }

  std::vector<ResolvedCommand> resolved;
  std::vector<int> statuses;

 private:
  PosixProgramStarter finder_;
  fs::path stubs_;
  fs::path out_;
};

class MediumTest : public ::testing::Test {
 protected:
  MediumTest() : medium_(DROVANA_MEDIUM_DIR) {
    std::string t = (fs::temp_directory_path() / "drovana_medium_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ / "stubs");
    // Each stub appends one line: its name and its arguments.
    for (const char* name : {"apt-get", "sudo", "pkexec"}) {
      const fs::path stub = dir_ / "stubs" / name;
      std::ofstream(stub) << "#!/bin/sh\n"
                          << "echo \"" << name << " $*\" >> '" << (dir_ / "calls").string() << "'\n"
                          << (std::string(name) == "apt-get" ? "exit 0\n" : "exec \"$@\"\n");
      fs::permissions(stub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
  }
  ~MediumTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The apt-get calls the stubs saw, one a line.
  std::string AptCalls() const {
    std::istringstream in(ReadFile(dir_ / "calls"));
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("apt-get ", 0) == 0) out += line + "\n";
    return out;
  }

  fs::path medium_;
  fs::path dir_;
};

TEST_F(MediumTest, EveryButtonStartsAProgramOfTheMediumThatDoesItsWork) {
  ASSERT_TRUE(fs::is_directory(medium_)) << medium_ << " is not there: build the target medium";
  NullView view;
  WaitingStarter starter(medium_, dir_ / "stubs", dir_ / "output");
  platform::settings::Profile profile(dir_ / "Startell.ini");
  Launcher launcher(view, starter, profile);
  launcher.Load();

  launcher.OnRelease();
  launcher.OnInstall();
  launcher.OnRuntime();
  launcher.OnRuntimeInstall();
  EXPECT_TRUE(view.errors.empty()) << view.errors.front();

  ASSERT_EQ(starter.resolved.size(), 3u);
  for (const ResolvedCommand& rc : starter.resolved) {
    ASSERT_TRUE(rc.error.empty()) << rc.error;
    // A program of the medium itself, or a script of it run by the shell.
    const fs::path program = rc.argv[0] == "/bin/sh" ? fs::path(rc.argv.at(1)) : fs::path(rc.argv[0]);
    EXPECT_EQ(program.string().rfind(medium_.string() + "/", 0), 0u) << program;
    EXPECT_EQ(::access(program.c_str(), X_OK), 0) << program << " is not executable";
  }
  EXPECT_EQ(starter.statuses, (std::vector<int>{0, 0, 0})) << ReadFile(dir_ / "output");

  // The release notes were shown; the package on the medium was installed;
  // the database runtime packages were asked for.
  const std::string output = ReadFile(dir_ / "output");
  EXPECT_NE(output.find("release notes"), std::string::npos) << output;
  std::string deb;
  for (const auto& e : fs::directory_iterator(medium_ / "data"))
    if (e.path().extension() == ".deb") deb = e.path().string();
  ASSERT_FALSE(deb.empty()) << "no package on the medium";
  EXPECT_EQ(AptCalls(), "apt-get install -y " + deb +
                            "\n"
                            "apt-get update -qq\n"
                            "apt-get install -y libsqlite3-0 sqlite3 libpq5 postgresql-client\n");
}

TEST_F(MediumTest, SetupFailsSayingSoWhenTheMediumHoldsNoPackage) {
  // A copy of the medium without its package.
  const fs::path copy = dir_ / "medium";
  fs::copy(medium_, copy, fs::copy_options::recursive);
  for (const auto& e : fs::directory_iterator(copy / "data"))
    if (e.path().extension() == ".deb") fs::remove(e.path());
  WaitingStarter starter(copy, dir_ / "stubs", dir_ / "output");
  ASSERT_TRUE(StartProductInstaller(starter).ok);
  EXPECT_EQ(starter.statuses, (std::vector<int>{1}));
  EXPECT_NE(ReadFile(dir_ / "output").find("setup: no package (.deb) in"), std::string::npos)
      << ReadFile(dir_ / "output");
  EXPECT_EQ(AptCalls(), "");
}

}  // namespace
}  // namespace startell
