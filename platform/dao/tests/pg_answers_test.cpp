// The PostgreSQL backend against a server of the test's own that speaks
// just enough of the protocol to give answers a real server gives only in
// a fault: an error without the server's SQLSTATE or text, as libpq makes
// one of its own when the connection breaks in a way it has not noticed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "dao/errors.h"
#include "pg/pg_backend.h"

namespace dao::test {
namespace {

// Accepts one connection and answers its startup and each simple query:
// the first (the session's settings) with success, the rest with an error
// that carries nothing but its severity.
class BareServer {
 public:
  BareServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.33.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BareServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (client_ >= 0) ::close(client_);
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  bool Read(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t k = ::recv(client_, b, n, 0);
      if (k <= 0) return false;
      b += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  void Send(char type, const std::string& body) {
    std::string m(1, type);
    const uint32_t len = htonl(static_cast<uint32_t>(body.size() + 4));
    m.append(reinterpret_cast<const char*>(&len), 4);
    m += body;
    (void)!::send(client_, m.data(), m.size(), MSG_NOSIGNAL);
  }
  static std::string Int32(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<const char*>(&v), 4);
  }
  void Serve() {
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    uint32_t len = 0;
    if (!Read(&len, 4)) return;
    std::string startup(ntohl(len) - 4, '\0');
    if (!Read(startup.data(), startup.size())) return;
    Send('R', Int32(0));                  // authenticated
    Send('K', Int32(4242) + Int32(1));    // the backend's key
    Send('Z', "I");                       // ready
    for (int queries = 0;; ++queries) {
      char type = 0;
      if (!Read(&type, 1) || !Read(&len, 4)) return;
      std::string body(ntohl(len) - 4, '\0');
      if (!Read(body.data(), body.size()) || type == 'X') return;
      if (type != 'Q') continue;
      if (queries == 0) Send('C', std::string("SET") + '\0');
      else Send('E', std::string("SERROR") + '\0' + '\0');
      Send('Z', "I");
    }
  }

  int listen_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(PgAnswers, AnErrorWithoutTheServersStateOrTextIsReportedAsALostConnectionWithText) {
  BareServer server;
  ASSERT_GT(server.port(), 0);
  backend::PgOptions o;
  o.budget_ms = 5000;
  std::unique_ptr<backend::Backend> be = backend::OpenPostgres(
      "host=127.33.0.1 port=" + std::to_string(server.port()) +
          " user=drovana dbname=site sslmode=disable gssencmode=disable",
      o);
  try {
    be->Exec("UPDATE tblTKZRequest SET RequestState = 4 WHERE RID = 1");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), kErrConnection) << e.description();
    const std::string lead = "The connection to the database server was lost: ";
    ASSERT_EQ(e.description().rfind(lead, 0), 0u) << e.description();
    EXPECT_GT(e.description().size(), lead.size()) << e.description();
  }
}

}  // namespace
}  // namespace dao::test
