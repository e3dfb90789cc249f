// Internal: the backend on a PostgreSQL server, through libpq.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

namespace dao::backend {

struct PgOptions {
  // The normal wait for another program's lock (lock_timeout) before the
  // lock error 3260.
  int lock_timeout_ms = 250;
  // The longest any one statement may run (statement_timeout), so that no
  // caller's thread is held beyond it whatever the server does.  0 (and a
  // lock_timeout_ms of 0): no bound, for a tool's own administration.
  int statement_timeout_ms = 15000;
  // The longest a connection attempt takes (seconds), by the client's
  // clock: name resolution aside, libpq's own connect_timeout is not
  // looked at by a connection made a step at a time.
  int connect_timeout_s = 5;
  // After a failed attempt to connect again, calls fail at once (3151)
  // for this long before the next attempt.
  int reconnect_pause_ms = 1000;
  // The name the server's activity lists show for the connection.
  std::string application_name = "TKZ_App";
  // The client's own bound on waiting for the server (0: none, for a
  // tool's own administration): every wait of a call on the connection's
  // socket, connecting included, ends within it.  Once the caller begins
  // turns (Backend::BeginTurn) it is the budget of a turn, shared by the
  // turn's calls; before, each call has it.  Past it the connection is
  // closed and reported lost (3151), and it is made again without waiting
  // until the server answers.
  int budget_ms = 0;
  // The clock of the budget, the reconnect pause and connect_timeout_s
  // (tests); steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // A host the connection string names by one name (no hostaddr) is
  // resolved by this, on a thread of its own, so that a resolver that does
  // not answer holds no call beyond the budget; the address goes to libpq
  // as hostaddr.  The system's resolver (getaddrinfo, first address) when
  // empty (tests).  A host given by the environment or a service file is
  // left to libpq, which waits for the resolver.
  std::function<std::string(const std::string& host)> resolve;
};

// Connects to the database a libpq connection string names: 3151 when the
// server cannot be reached or refuses the connection, 3001 for a string
// that holds a password.  Keepalives and the time-outs above are set for
// the session; the string's own settings take precedence.
std::unique_ptr<Backend> OpenPostgres(const std::string& conninfo, const PgOptions& options = {});

// The translator's SQL (see backend.h) in PostgreSQL's dialect: ?n become
// $n, `IS ?n` becomes `IS NOT DISTINCT FROM $n`, quoted names are folded to
// lower case as the schema's unquoted names are.  Exposed for tests.
// `params`, when given, gets the largest parameter number and which of
// 1..that number the text uses.
std::string PgDialect(std::string_view sql, std::vector<bool>* params = nullptr);

}  // namespace dao::backend
