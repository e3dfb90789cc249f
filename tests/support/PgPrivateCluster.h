// A PostgreSQL cluster of a test's own, for tests that stop, restart or kill
// the server under the system: made with the script DROVANA_PG_CLUSTER names
// (scripts/pg-cluster.sh) in a temporary directory on a free port, and
// removed when the object goes.  Without DROVANA_PG_CLUSTER the test skips
// (fails under CI, where the script is always given).
//
//   PG_PRIVATE_CLUSTER_OR_SKIP(pg, "127.0.0.1,127.9.9.4");
//   pg->Conninfo()   // its superuser over the private socket
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "RunProgram.h"

namespace drovana::test {

class PgPrivateCluster {
 public:
  // A running cluster listening on `listen` (TCP) besides its socket, or
  // nullptr when no script is given.  *why says why it did not start.
  static std::unique_ptr<PgPrivateCluster> Start(const std::string& listen, std::string* why) {
    const char* script = std::getenv("DROVANA_PG_CLUSTER");
    if (script == nullptr || *script == '\0') {
      *why = "DROVANA_PG_CLUSTER is not set";
      return nullptr;
    }
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/pgcluster.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      *why = "mkdtemp failed";
      return nullptr;
    }
    std::unique_ptr<PgPrivateCluster> c(new PgPrivateCluster(script, tmpl + "/c"));
    c->root_ = tmpl;
    // A port of this process's own range; another program may hold one.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int port = 40000 + (getpid() * 7 + attempt * 131) % 20000;
      setenv("PG_CLUSTER_LISTEN", listen.c_str(), 1);
      std::string out;
      const int rc = c->Run({"start", c->dir_, std::to_string(port)}, &out);
      unsetenv("PG_CLUSTER_LISTEN");
      const size_t at = out.rfind("host=");
      if (rc == 0 && at != std::string::npos) {
        c->conninfo_ = out.substr(at, out.find('\n', at) - at);
        c->port_ = port;
        return c;
      }
      *why = out;
      c->Run({"destroy", c->dir_}, &out);
    }
    return nullptr;
  }
  ~PgPrivateCluster() {
    std::string out;
    Run({"destroy", dir_}, &out);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& Conninfo() const { return conninfo_; }  // the superuser, dbname=postgres
  int Port() const { return port_; }
  bool Stop() { return Do("stop"); }
  bool Restart() { return Do("restart"); }
  bool Kill() { return Do("kill"); }  // the whole server, at once (SIGKILL)
  bool StartAgain() {
    std::string out;
    return Run({"start", dir_, std::to_string(port_)}, &out) == 0;
  }

  static bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
  }

 private:
  PgPrivateCluster(std::string script, std::string dir) : script_(std::move(script)), dir_(std::move(dir)) {}
  int Run(const std::vector<std::string>& args, std::string* out) const {
    return RunProgram("/bin/bash", [&] {
      std::vector<std::string> a{script_};
      a.insert(a.end(), args.begin(), args.end());
      return a;
    }(), "", out);
  }
  bool Do(const char* what) {
    std::string out;
    return Run({what, dir_}, &out) == 0;
  }

  std::string script_, dir_, root_, conninfo_;
  int port_ = 0;
};

}  // namespace drovana::test

// Declares `var` (a std::unique_ptr<PgPrivateCluster>) listening on
// `listen`; skips the test when there is no script (fails under CI or when
// the cluster does not start).
#define PG_PRIVATE_CLUSTER_OR_SKIP(var, listen)                                                        \
  std::string var##_why;                                                                               \
  std::unique_ptr<::drovana::test::PgPrivateCluster> var =                                             \
      ::drovana::test::PgPrivateCluster::Start(listen, &var##_why);                                    \
  if (!var) {                                                                                          \
    if (::drovana::test::PgPrivateCluster::InCi() || std::getenv("DROVANA_PG_CLUSTER") != nullptr)     \
      FAIL() << "no private PostgreSQL cluster: " << var##_why;                                        \
    GTEST_SKIP() << "DROVANA_PG_CLUSTER is not set: no PostgreSQL cluster of this test's own "         \
                    "(scripts/test.sh gives scripts/pg-cluster.sh)";                                   \
  }
