/*
 * Starts and supervises the soak program's child processes, runs short tools with a time-out, and
 * keeps a guard process that undoes leftovers. A Child is started with an argv and environment
 * prepared before fork, because the child may only make async-signal-safe calls until execve.
 * Running reaps it without blocking and keeps its status; Send, Signal, WaitEnd and Stop all go
 * through it. RunTool is a one-shot variant that collects stdout and stderr. Guard::Start must run
 * before any thread exists; Tell registers what to clean up, and Done ends the guard without
 * cleanup.
 */
#include "Processes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;

// argv and envp built before the fork: the child only calls what is safe
// after a fork in a process with threads.
struct ExecImage {
  // argv and envp point into args and env, so the image must stay alive with those strings
  // unchanged until execve. Both arrays end with a null pointer, as execve requires.
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;

  explicit ExecImage(const ChildSpec& spec) : args(spec.argv) {
    // Matches "NAME=" at the start: "PATH=/x" matches PATH, but "PATHX=1" and a bare "PATH" do
    // not.
    auto named = [](const std::string& entry, const std::string& name) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
             entry[name.size()] == '=';
    };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string entry = *e;
      bool drop = false;
      for (const std::string& name : spec.unsetEnv) drop = drop || named(entry, name);
      // Names in setEnv are dropped from the inherited environment and appended below, so each
      // appears once with its new value; unsetEnv names are only dropped.
      for (const auto& [name, value] : spec.setEnv) drop = drop || named(entry, name);
      if (!drop) env.push_back(entry);
    }
    for (const auto& [name, value] : spec.setEnv) env.push_back(name + "=" + value);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In the child, between fork and exec.
[[noreturn]] void ExecChild(const ExecImage& image, pid_t parent, int in, int out) {
  // Its own process group keeps signals sent to the soak program's group away from it;
  // PR_SET_PDEATHSIG kills it when the thread that forked it ends.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Checked after prctl: if the parent died before the death signal was set, that signal would
  // never come.
  if (getppid() != parent) _exit(127);  // the soak program is already gone
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // execve keeps ignored dispositions and the signal mask, so both are reset and the program sees
  // these signals normally.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // stdout and stderr both go to out. The O_CLOEXEC descriptors survive only as these dup2 copies,
  // and close_range shuts every other descriptor from 3 up.
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  close_range(3, ~0U, 0);
  // execve does not search PATH, so argv[0] must be a path; exit code 127 reports a failed exec.
  execve(image.argv[0], image.argv.data(), image.envp.data());
  _exit(127);
}

// True only when waitpid returns this pid. With WNOHANG, a child still running gives 0 and so
// false, as does any error other than EINTR.
bool Reap(pid_t pid, int* status, int options) {
  for (;;) {
    const pid_t r = waitpid(pid, status, options);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

bool Child::Start(const ChildSpec& spec, std::string* error) {
  if (pid_ > 0) {
    *error = "already running";
    return false;
  }
  if (spec.argv.empty()) {
    *error = "no program";
    return false;
  }
  const ExecImage image(spec);
  // Output is appended to spec.outputPath, created with mode 0600, or discarded to /dev/null.
  const int out = spec.outputPath.empty()
                      ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                      : open(spec.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = "cannot open " + spec.outputPath + ": " + std::strerror(errno);
    return false;
  }
  int pipeFds[2] = {-1, -1};
  int in = -1;
  if (spec.stdinPipe) {
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      close(out);
      return false;
    }
    in = pipeFds[0];
    // Send meets the resulting EAGAIN by retrying for at most 2 s.
    fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);  // a write never blocks the soak program
  } else {
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) ExecChild(image, parent, in, out);
  // errno is saved before the closes below, which may change it.
  const int forkErrno = errno;
  close(out);
  close(in);
  if (pid < 0) {
    if (pipeFds[1] >= 0) close(pipeFds[1]);
    *error = std::string("fork: ") + std::strerror(forkErrno);
    return false;
  }
  setpgid(pid, pid);  // also from here, so that it holds before we signal the group
  pid_ = pid;
  stdin_ = pipeFds[1];
  status_ = 0;
  return true;
}

// Reaps without blocking. Once the child has ended, its status is kept for StatusText and the
// stdin pipe is closed, and later calls return false at once.
bool Child::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (!Reap(pid_, &st, WNOHANG)) return true;
  status_ = st;
  pid_ = -1;
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  return false;
}

std::string Child::StatusText() const {
  if (WIFEXITED(status_)) return "exit " + std::to_string(WEXITSTATUS(status_));
  if (WIFSIGNALED(status_))
    return "signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) + ")";
  return "status " + std::to_string(status_);
}

// Each line gets a newline. A partial write continues where it stopped, and a full pipe is retried
// every 5 ms for up to 2 s before Send returns false.
bool Child::Send(const std::string& line) {
  if (stdin_ < 0 || !Running()) return false;
  const std::string text = line + "\n";
  size_t done = 0;
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (done < text.size()) {
    const ssize_t n = write(stdin_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return false;
  }
  return true;
}

// A positive pid signals only the child process itself, not its group.
void Child::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

bool Child::WaitEnd(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (!Running()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Closing stdin first gives a child that reads it an end of input; then SIGTERM, termMs to end,
// and SIGKILL. False means SIGTERM was not enough.
bool Child::Stop(int termMs) {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (!Running()) return true;
  kill(pid_, SIGTERM);
  if (WaitEnd(termMs)) return true;
  kill(pid_, SIGKILL);
  // A killed process ends at once; the wait is bounded all the same.
  WaitEnd(5000);
  return false;
}

// Runs argv with stdout and stderr into one pipe and returns its exit code. It returns -1 on pipe
// or fork failure, a time-out, or death by a signal. output is cleared first, then holds the text
// or the error.
int RunTool(const std::vector<std::string>& argv, int timeoutMs, std::string* output) {
  output->clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *output = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  ChildSpec spec;
  spec.argv = argv;
  const ExecImage image(spec);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) ExecChild(image, parent, in, fds[1]);
  close(in);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    *output = "fork failed";
    return -1;
  }
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    // An rc of 0 is poll's time-out: the loop comes round, finds no time left and records the
    // time-out.
    if (rc <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // Text is appended while under 64 KiB, so one read may carry it up to 4095 bytes past; later
      // output is read and dropped, so the child never blocks on a full pipe.
      if (output->size() < 65536) output->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means every writer has closed the pipe.
    break;  // end of output
  }
  close(fds[0]);
  int status = 0;
  if (timedOut) {
    kill(pid, SIGKILL);
    Reap(pid, &status, 0);
    *output += "\n(" + argv[0] + " killed after " + std::to_string(timeoutMs / 1000) + " s)";
    return -1;
  }
  // Its output ended; the process itself ends within the bound too.
  for (;;) {
    // The same deadline bounds the wait for the exit after end of output.
    if (Reap(pid, &status, WNOHANG)) break;
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      Reap(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets or clears FS_IMMUTABLE_FL through the flags ioctl. O_NOFOLLOW refuses a symlink, and
// O_NONBLOCK keeps open from blocking on a fifo. A missing file counts as success only when
// clearing, and no set is made when the flag is already as wanted.
bool SetImmutable(const char* path, bool on) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return !on && errno == ENOENT;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    const int wanted = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = wanted == flags || ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0;
  }
  close(fd);
  return ok;
}

bool RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // True when the path is gone afterwards, including when it never existed.
  return !ec && !std::filesystem::exists(path, ec);
}

// Forks a guard that reads lines from a pipe whose write end the parent keeps. When the soak
// program ends, the kernel closes that end and the guard reads end of input. Without a prior
// "done", it undoes everything it was told of.
bool Guard::Start(std::string* error) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // The guard: forked before any thread exists, so it may allocate.
    close(fds[1]);
    // Its own process group and ignored signals let it outlive a Ctrl-C or a kill of the soak
    // program's group. chdir("/") keeps it from holding a directory it may remove or unmount.
    setpgid(0, 0);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
    if (chdir("/") != 0) _exit(1);
    std::vector<std::string> dirs, mounts, immutable, clusters;
    std::string pending;
    bool done = false;
    char buf[512];
    for (;;) {
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      // Only complete lines are handled; a partial line waits in pending for the next read, and
      // unknown lines are ignored.
      for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (line == "done") done = true;
        else if (line.rfind("dir ", 0) == 0) dirs.push_back(line.substr(4));
        else if (line.rfind("mount ", 0) == 0) mounts.push_back(line.substr(6));
        else if (line.rfind("immutable ", 0) == 0) immutable.push_back(line.substr(10));
        else if (line.rfind("pgcluster ", 0) == 0) clusters.push_back(line.substr(10));
      }
    }
    // A "done" line, or nothing registered, ends the guard without touching anything.
    if (done || (dirs.empty() && mounts.empty() && immutable.empty() && clusters.empty())) _exit(0);
    // The children die with the soak program; give them a moment.
    usleep(300000);
    // Each pgcluster line holds a script and a directory separated by a tab. Each script runs
    // under bash with "destroy" and the directory, one at a time, and is waited for.
    for (const std::string& c : clusters) {
      const size_t tab = c.find('\t');
      if (tab == std::string::npos) continue;
      const pid_t child = fork();
      if (child == 0) {
        const std::string script = c.substr(0, tab), dir = c.substr(tab + 1);
        execl("/bin/bash", "bash", script.c_str(), "destroy", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int st = 0;
      if (child > 0) waitpid(child, &st, 0);
    }
    // Immutable flags are cleared before directories are removed, since an immutable file cannot
    // be deleted. Mounts are detached lazily in reverse order, nested ones first, so remove_all
    // does not walk into a mounted filesystem.
    for (const std::string& f : immutable) SetImmutable(f.c_str(), false);
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    for (const std::string& d : dirs) RemoveTree(d);
    std::fprintf(stderr, "soak guard: the soak program ended without cleaning up; removed what it left.\n");
    _exit(0);
  }
  close(fds[0]);
  pipe_ = fds[1];
  pid_ = pid;
  return true;
}

void Guard::Tell(const std::string& line) {
  if (pipe_ < 0) return;
  const std::string text = line + "\n";
  // The line goes out in one write; a failed write is ignored.
  if (write(pipe_, text.data(), text.size()) < 0) {
    // The guard is gone: nothing else can be done here.
  }
}

// Closing the pipe after "done" gives the guard its end of input. The wait for its exit is bounded
// to 200 polls of 10 ms, about 2 s.
void Guard::Done() {
  Tell("done");
  if (pipe_ >= 0) close(pipe_);
  pipe_ = -1;
  if (pid_ > 0) {
    int st = 0;
    for (int i = 0; i < 200 && !Reap(pid_, &st, WNOHANG); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace soak
