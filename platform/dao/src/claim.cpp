// A claim of many rows in one statement, the connection's transaction, and
// the session locks of a database server.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "connection.h"
#include "dao/database.h"
#include "rowcodec.h"

namespace dao {
namespace {

std::atomic<bool> lose_next_reply{false};

std::string Quoted(const std::string& ident) { return "\"" + ident + "\""; }

// The stored spelling of a column of the table; 3265 when it has none.
std::string ColumnOf(const TableInfo& info, std::string_view column) {
  std::string c = info.Column(column);
  if (c.empty()) Throw(kErrItemNotFound, "Item not found in this collection (" + std::string(column) + ").");
  return c;
}

}  // namespace

size_t Database::ClaimRows(std::string_view table, std::string_view key, std::string_view state, int64_t from,
                           int64_t to, size_t limit, void* records, size_t record_size,
                           std::span<const Binding> bindings, std::vector<int64_t>& keys,
                           std::optional<int64_t> after) {
  keys.clear();
  conn_->RefuseIfFenced();
  if (limit == 0) return 0;
  for (const Binding& b : bindings)
    if (!BindingFits(b, record_size)) Throw(kErrInvalidArgument, "A binding does not fit the record.");
  const TableInfo& info = conn_->Table(table);
  const std::string t = Quoted(info.name), k = Quoted(ColumnOf(info, key)), c = Quoted(ColumnOf(info, state));
  // The conditional second test keeps a row that another program changed
  // between the inner SELECT and the UPDATE out of the claim.
  Statement& s = conn_->Prepare("UPDATE " + t + " SET " + c + " = ?2 WHERE " + k + " IN (SELECT " + k + " FROM " +
                                t + " WHERE " + c + " = ?1" + (after ? " AND " + k + " > ?4" : "") + " ORDER BY " +
                                k + " LIMIT ?3) AND " + c + " = ?1 RETURNING " + k + ", *");
  StmtReset reset(s);
  s.BindInt64(1, from);
  s.BindInt64(2, to);
  s.BindInt64(3, static_cast<int64_t>(limit));
  if (after) s.BindInt64(4, *after);
  // Each binding's column in the result (0 is the key, read apart).
  std::vector<int> cols;
  std::vector<std::vector<uint8_t>> rows;
  while (StepIn(s, "the claim of " + info.name)) {
    if (cols.empty()) {
      for (const Binding& b : bindings) {
        int found = -1;
        for (int i = 1; i < s.ColumnCount() && found < 0; ++i)
          if (::strcasecmp(s.ColumnName(i).c_str(), b.column) == 0) found = i;
        if (found < 0) Throw(kErrItemNotFound, std::string("Item not found in this collection (") + b.column + ").");
        cols.push_back(found);
      }
    }
    keys.push_back(s.Int64(0));
    rows.emplace_back(record_size, 0);
    for (size_t i = 0; i < bindings.size(); ++i) StoreColumn(s, cols[i], bindings[i], rows.back().data());
    // The database bounds the rows by the limit; a backend that does not is
    // read no further than the caller's room.
    if (rows.size() == limit) break;
  }
  if (lose_next_reply.exchange(false)) Throw(kErrConnection, "The connection to the database server was lost.");
  // RETURNING has no order of its own.
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<int64_t> sorted;
  sorted.reserve(order.size());
  auto* out = static_cast<uint8_t*>(records);
  for (size_t i = 0; i < order.size(); ++i) {
    sorted.push_back(keys[order[i]]);
    std::memcpy(out + i * record_size, rows[order[i]].data(), record_size);
  }
  keys = std::move(sorted);
  return rows.size();
}

namespace testing {
void LoseNextClaimReply() { lose_next_reply = true; }
}  // namespace testing

bool Database::HasSessions() const { return conn_->be->HasSessions(); }
bool Database::TakeSessionLock(int64_t key) { return conn_->be->TryLockSession(key); }
int64_t Database::SessionLockHolder(int64_t key) { return conn_->be->SessionLockHolder(key); }
bool Database::EndSession(int64_t pid) { return conn_->be->EndSession(pid); }

void Database::BeginTrans() { conn_->be->Begin(backend::Txn::kWrite); }
void Database::CommitTrans() { conn_->be->Commit(); }
void Database::Rollback() noexcept { conn_->be->Rollback(); }

}  // namespace dao
