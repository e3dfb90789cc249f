// The request reference lists exactly the request types and sub-types the
// dispatch carries out: its table of request types against the table the
// dispatch itself looks every pending row up in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "DocRequestTypes.h"
#include "RequestsDoc.h"

namespace {

using drovana::test::DocRequestRow;

// (type, first, last) -> name; "not read" is the range 1 to 0.
using Listing = std::map<std::tuple<int, int64_t, int64_t>, std::string>;

Listing ServerListing() {
  Listing out;
  for (const RequestTypeEntry& e : RequestTypes()) {
    if (e.subTypes.empty()) out[{e.type, 1, 0}] = e.name;
    for (const RequestSubTypes& s : e.subTypes) out[{e.type, s.first, s.last}] = s.name;
  }
  return out;
}

std::string Describe(const std::tuple<int, int64_t, int64_t>& key, const std::string& name) {
  const auto [type, first, last] = key;
  std::string sub = first > last                            ? "—"
                    : first == INT32_MIN && last == INT32_MAX ? "any"
                    : first == last                           ? std::to_string(first)
                                                              : std::to_string(first) + " to " + std::to_string(last);
  return "| " + std::to_string(type) + " | " + sub + " | " + name + " |";
}

TEST(RequestReference, ListsEveryRequestTypeAndSubTypeTheDispatchCarriesOutAndNoOther) {
  const std::string text = drovana::test::ReadText(DROVANA_REQUESTS_MD);
  ASSERT_FALSE(text.empty()) << DROVANA_REQUESTS_MD;
  std::string error;
  const std::vector<DocRequestRow> rows = drovana::test::RequestTable(text, "## Request types", &error);
  EXPECT_EQ(error, "");
  Listing doc;
  for (const DocRequestRow& r : rows) {
    const auto key = r.read ? std::make_tuple(r.type, r.first, r.last) : std::make_tuple(r.type, int64_t{1}, int64_t{0});
    EXPECT_TRUE(doc.emplace(key, r.name).second) << "listed twice: " << r.line;
  }
  const Listing server = ServerListing();
  for (const auto& [key, name] : server) {
    const auto it = doc.find(key);
    if (it == doc.end())
      ADD_FAILURE() << "the server carries out a request the reference does not list:\n" << Describe(key, name);
    else
      EXPECT_EQ(it->second, name) << "named otherwise in the reference: " << Describe(key, it->second);
  }
  for (const auto& [key, name] : doc)
    if (!server.count(key)) ADD_FAILURE() << "the reference lists a request the server does not carry out:\n" << Describe(key, name);
}

// The parser itself, on the forms the table uses and on what it must refuse.
TEST(RequestReference, ATableRowThatIsNotATypeAndSubTypeIsReportedNotSkipped) {
  const std::string text =
      "## Request types\n\n| Type | Sub-type | Request | More |\n|---|---|---|---|\n"
      "| 4 | 103 to 104 | Refresh | x |\n| 3 | — | Macro | x |\n| 6 | any | Patch | x |\n| 8 | -1 | Learn | x |\n"
      "| 9 | one | Bad | x |\n| 9 | 1 | Short |\n\nafter\n| 1 | 2 | not in the table | x |\n";
  std::string error;
  const std::vector<DocRequestRow> rows = drovana::test::RequestTable(text, "## Request types", &error);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::make_tuple(rows[0].type, rows[0].first, rows[0].last, rows[0].name),
            std::make_tuple(4, int64_t{103}, int64_t{104}, std::string("Refresh")));
  EXPECT_FALSE(rows[1].read);
  EXPECT_EQ(std::make_pair(rows[2].first, rows[2].last), std::make_pair(int64_t{INT32_MIN}, int64_t{INT32_MAX}));
  EXPECT_EQ(rows[3].first, -1);
  EXPECT_NE(error.find("| 9 | one |"), std::string::npos) << error;
  EXPECT_NE(error.find("| 9 | 1 | Short |"), std::string::npos) << error;
}

// The examples' reader: a result line that follows one example's blocks
// (one per database) belongs to each of them; any other line between a
// block and its result line leaves the block without one, which the
// examples test then reports instead of skipping the block.
TEST(RequestReference, AnExampleTakesTheResultLineAfterItsBlocksAndNoOther) {
  const std::string text =
      "```sql\nSELECT 1;\n```\nResult: `4|Complete.`\n\n"
      "```sql sqlite\nA;\n```\n\n```sql postgresql\nB;\n```\nIn process: `3|Learning rack load(s)`\n"
      "```sql postgresql owner\nGRANT x TO y;\n```\n"
      "```sql postgresql\nC;\n```\nRefused: `permission denied`\n"
      "```sql\nD;\n```\nprose between\nResult: `4|late`\n"
      "```\nSELECT 'not an example';\n```\n";
  using drovana::test::DocExample;
  const std::vector<DocExample> ex = drovana::test::Examples(text);
  ASSERT_EQ(ex.size(), 6u);
  EXPECT_EQ(std::make_tuple(ex[0].engine, ex[0].sql, ex[0].kind, ex[0].result, ex[0].line),
            std::make_tuple(std::string(""), std::string("SELECT 1;\n"), DocExample::kEnds, std::string("4|Complete."),
                            size_t{1}));
  for (int i : {1, 2}) {
    EXPECT_EQ(ex[i].kind, DocExample::kInProcess) << i;
    EXPECT_EQ(ex[i].result, "3|Learning rack load(s)") << i;
  }
  EXPECT_EQ(ex[1].engine, "sqlite");
  EXPECT_EQ(ex[2].engine, "postgresql");
  EXPECT_TRUE(ex[3].owner);
  EXPECT_EQ(ex[3].result, "");
  EXPECT_FALSE(ex[4].owner);
  EXPECT_EQ(std::make_pair(ex[4].kind, ex[4].result), std::make_pair(DocExample::kRefused, std::string("permission denied")));
  EXPECT_EQ(ex[5].result, "") << "a result line after prose belongs to no block";
}

}  // namespace
