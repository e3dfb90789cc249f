// The database layer on PostgreSQL when the server ends its connection
// (pg_terminate_backend, a restart): the loss is reported once, and the
// statements prepared again on the new connection run with the values bound
// to them, so a requery, a read and an update land on the rows they name.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "PgTestDatabase.h"
#include "dao/database.h"
#include "dao/errors.h"
#include "drovana_db/schema.h"

namespace {

namespace fs = std::filesystem;
using drovana::test::PgTestDatabase;

TEST(PgReconnect, StatementsPreparedAgainKeepTheirValuesAndLandOnTheirRows) {
  PG_TEST_DATABASE_OR_SKIP(db);
  db->Query(drovana::db::PgSchemaSql());
  db->Query("INSERT INTO tblTKZRequest (RID, RequestPC, RequestState, RequestType) VALUES "
            "(1, 'PC', 0, 20), (2, 'PC', 0, 20), (3, 'PC', 0, 20)");
  std::string tmpl = fs::temp_directory_path().string() + "/pgreconnect.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string site = tmpl + "/drovana.pg";
  std::ofstream(site) << db->Conninfo() << "\n";

  dao::Database d = dao::Database::Open(site);
  dao::QueryDef q = d.TemporaryQueryDef("SELECT * FROM tblTKZRequest WHERE RID = [ValueRID]");
  q.SetParameter("ValueRID", int32_t{2});
  dao::Recordset rs = q.OpenRecordset();
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetField("RID").AsInt(), 2);

  const auto cut = [&] {
    db->Query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = 'TKZ_App' AND "
              "datname = '" + db->Name() + "'");
  };
  // Each step meets a connection the server has just ended: the loss is
  // reported (3151) once, and the same step done again works.
  const auto again = [&](const char* what, const auto& step) {
    cut();
    try {
      step();
      return;  // the loss went unnoticed (the statement had not used it yet)
    } catch (const dao::Error& e) {
      EXPECT_EQ(e.code() & 0xFFFF, 3151u) << what << ": " << e.description();
    }
    step();
  };
  again("requery", [&] { rs.Requery(); });
  ASSERT_FALSE(rs.IsEOF()) << "the requery ran with its parameter";
  EXPECT_EQ(rs.GetField("RID").AsInt(), 2);
  again("update", [&] {
    rs.Edit();
    rs.SetField("RequestState", int16_t{4});
    rs.SetField("RequestDiagnostic", "Complete.");
    rs.Update();
  });
  EXPECT_EQ(db->Query("SELECT string_agg(RID || ':' || RequestState, ',' ORDER BY RID) FROM tblTKZRequest"),
            "1:0,2:4,3:0");
  fs::remove_all(tmpl);
}

}  // namespace
