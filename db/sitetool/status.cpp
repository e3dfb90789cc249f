/*
 * Prints a plain-text report of a site's nodes and racks to a stream, one line per row of two LEFT
 * JOIN queries. Query runs the SQL and passes each four-column row to a callback, rewrapping read
 * failures with a prefix. Text and Connected render nullable columns.
 */
#include "status.h"

#include <functional>
#include <string>

namespace drovana::site {
namespace {

// Keeps at most 50 characters and turns bytes below 0x20 into '?', so "ab\ncd" prints as "ab?cd"
// and each row stays on one line.
std::string Text(const SqlValue& v, const char* none) {
  if (v.null) return none;
  std::string s = v.text.substr(0, 50);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return s;
}

const char* Connected(const SqlValue& v) {
  // A null here means the LEFT JOIN found no status row. Only the value 1 counts as connected.
  if (v.null) return "no status row";
  return v.Int() == 1 ? "connected" : "not connected";
}

void Query(SiteConnection& db, const char* sql, const std::function<void(const SqlRow&)>& row) {
  try {
    db.Run(sql, {}, [&](const SqlRow& r) {
      // Rows with any other column count are skipped without notice.
      if (r.size() == 4) row(r);
    });
  } catch (const SiteError& e) {
    throw SiteError(std::string("Database read failed: ") + e.what());
  }
}

}  // namespace

void PrintPlantStatus(RequestDb& db, std::ostream& out) {
  Query(db.connection(),
        "SELECT n.NodeID, n.NodeName, n.IPAddress, s.ConnectStatus FROM tblNode n "
        "LEFT JOIN tblNodeStatus s ON s.NodeID = n.NodeID ORDER BY n.NodeID",
        [&](const SqlRow& r) {
          out << "node " << r[0].Int() << " " << Text(r[1], "(no name)") << " " << Text(r[2], "(no address)")
              << ": " << Connected(r[3]) << "\n";
        });
  Query(db.connection(),
        "SELECT c.RackNumber, c.ZoneParentID, s.ConnectStatus, s.SoftwareVersion FROM tblRackConfig c "
        "LEFT JOIN tblRackStatus s ON s.ZoneID = c.ZoneID ORDER BY c.RackNumber",
        [&](const SqlRow& r) {
          out << "rack " << r[0].Int() << " (zone " << r[1].Int() << "): " << Connected(r[2]) << ", version "
              << Text(r[3], "unknown") << "\n";
        });
}

}  // namespace drovana::site
