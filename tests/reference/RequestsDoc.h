// What the request reference (docs/requests.md) says in a form a test can
// hold against the server: the rows of its table of request types, and its
// worked examples (fenced SQL blocks, each followed by the result line the
// server writes for it).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace drovana::test {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string Trim(std::string s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The cells of a table line "| a | b |".
inline std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string t = Trim(line);
  if (t.size() < 2 || t.front() != '|' || t.back() != '|') return cells;
  t = t.substr(1, t.size() - 2);
  size_t from = 0;
  for (size_t at; (at = t.find('|', from)) != std::string::npos; from = at + 1) cells.push_back(Trim(t.substr(from, at - from)));
  cells.push_back(Trim(t.substr(from)));
  return cells;
}

// One row of the table of request types: sub-types `first` to `last`;
// `read` false for "—" (the sub-type is not read).
struct DocRequestRow {
  int type = 0;
  bool read = true;
  int64_t first = 0, last = 0;
  std::string name;
  std::string line;  // as written, for messages
};

// The sub-type cell: "—", "any", "N" or "N to M"; nothing for anything else.
inline std::optional<DocRequestRow> ParseSubType(const std::string& cell) {
  DocRequestRow r;
  if (cell == "—") {
    r.read = false;
    return r;
  }
  if (cell == "any") {
    r.first = INT32_MIN;
    r.last = INT32_MAX;
    return r;
  }
  static const std::regex range(R"(^(-?\d+)(?: to (-?\d+))?$)");
  std::smatch m;
  if (!std::regex_match(cell, m, range)) return std::nullopt;
  r.first = std::stoll(m[1]);
  r.last = m[2].matched ? std::stoll(m[2]) : r.first;
  return r;
}

// The rows of the first table under the heading `heading`, by its columns
// "Type", "Sub-type" and "Request".  *error says what could not be read.
inline std::vector<DocRequestRow> RequestTable(const std::string& text, const std::string& heading, std::string* error) {
  std::vector<DocRequestRow> rows;
  const std::vector<std::string> lines = Lines(text);
  size_t i = 0;
  while (i < lines.size() && lines[i] != heading) ++i;
  if (i == lines.size()) {
    *error = "no heading \"" + heading + "\"";
    return rows;
  }
  while (i < lines.size() && Cells(lines[i]).empty()) ++i;
  if (i == lines.size()) {
    *error = "no table under \"" + heading + "\"";
    return rows;
  }
  const std::vector<std::string> head = Cells(lines[i]);
  int typeCol = -1, subCol = -1, nameCol = -1;
  for (size_t c = 0; c < head.size(); ++c) {
    if (head[c] == "Type") typeCol = static_cast<int>(c);
    if (head[c] == "Sub-type") subCol = static_cast<int>(c);
    if (head[c] == "Request") nameCol = static_cast<int>(c);
  }
  if (typeCol < 0 || subCol < 0 || nameCol < 0) {
    *error = "the table has no column Type, Sub-type or Request: " + lines[i];
    return rows;
  }
  for (i += 2; i < lines.size(); ++i) {
    const std::vector<std::string> cells = Cells(lines[i]);
    if (cells.empty()) break;
    if (cells.size() != head.size()) {
      *error += "a row of " + std::to_string(cells.size()) + " cells: " + lines[i] + "\n";
      continue;
    }
    std::optional<DocRequestRow> r = ParseSubType(cells[subCol]);
    if (!r || !std::regex_match(cells[typeCol], std::regex(R"(^-?\d+$)"))) {
      *error += "a type or sub-type that is not a number, a range, \"any\" or \"—\": " + lines[i] + "\n";
      continue;
    }
    r->type = std::stoi(cells[typeCol]);
    r->name = cells[nameCol];
    r->line = lines[i];
    rows.push_back(*r);
  }
  return rows;
}

// A worked example: the SQL of a fenced block ```sql (both databases),
// ```sql sqlite or ```sql postgresql, and the line that follows it (or the
// blocks of one example, one per database, that follow each other):
//   Result: `S|TEXT`       the state and diagnostic the row ends with
//   In process: `3|TEXT`   a request that runs for minutes, as it shows
//                          while it runs
//   Refused: `TEXT`        the database refuses the block with TEXT
// A block ```sql postgresql owner is the site owner's step (a grant), run as
// it stands, with no line after it.
struct DocExample {
  enum Kind { kEnds, kInProcess, kRefused };
  std::string engine;  // "", "sqlite" or "postgresql"
  bool owner = false;
  std::string sql;
  Kind kind = kEnds;
  std::string result;  // empty when no line follows
  size_t line = 0;     // of the opening fence, from 1
};

inline std::vector<DocExample> Examples(const std::string& text) {
  std::vector<DocExample> out;
  const std::vector<std::string> lines = Lines(text);
  static const std::regex result(R"(^(Result|In process|Refused): `(.*)`\s*$)");
  size_t waiting = 0;  // examples from here on wait for their result line
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = Trim(lines[i]);
    if (t.rfind("```sql", 0) == 0) {
      DocExample ex;
      std::istringstream words(t.substr(6));
      words >> ex.engine;
      std::string role;
      words >> role;
      ex.owner = role == "owner";
      ex.line = i + 1;
      for (++i; i < lines.size() && Trim(lines[i]) != "```"; ++i) ex.sql += lines[i] + "\n";
      out.push_back(ex);
      if (ex.owner) waiting = out.size();
      continue;
    }
    if (t.empty()) continue;
    std::smatch m;
    if (std::regex_match(lines[i], m, result))
      for (size_t k = waiting; k < out.size(); ++k) {
        out[k].kind = m[1] == "Result" ? DocExample::kEnds : m[1] == "Refused" ? DocExample::kRefused : DocExample::kInProcess;
        out[k].result = m[2];
      }
    waiting = out.size();  // any other line ends the examples before it
  }
  return out;
}

}  // namespace drovana::test
