// A program of the build run as a test's child process for as long as the
// test needs it: standard input on a pipe (closed when it is stopped),
// standard output and error in a file, stopped with SIGTERM and, past a
// bound, SIGKILL.  Started with fork and exec.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace drovana::test {

class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }

  void Start(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
             const std::string& output) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    output_ = output;
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], 0);
      const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      close(in[1]);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }

  // True once the process has ended; *status gets its wait status.
  pid_t Pid() const { return pid_; }  // -1 once it has ended and been reaped
  bool Ended(int* status = nullptr) {
    if (pid_ <= 0) {
      if (status) *status = status_;
      return true;
    }
    const pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == 0) return false;
    pid_ = -1;
    if (status) *status = status_;
    return true;
  }

  // Waits until `line` is in the output, or the bound passes, or the process ends.
  bool WaitForOutput(const std::string& line, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(line) != std::string::npos) return true;
      if (Ended()) return Output().find(line) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // SIGTERM (and end of input), then SIGKILL after the bound.  Returns true
  // when the process ended without the SIGKILL.
  bool Stop(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (Ended()) return true;
    kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (Ended()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return false;
  }

  std::string Output() const {
    std::ifstream in(output_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Writes a line to the process's standard input.
  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return stdin_ >= 0 && write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  std::string output_;
};

}  // namespace drovana::test
