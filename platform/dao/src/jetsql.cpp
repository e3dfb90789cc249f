/*
 * Translates a Jet-style statement into SQL with numbered ?n parameters, throwing TranslateError
 * on anything it cannot handle. Lex splits the text into tokens; ReadParameters consumes an
 * optional PARAMETERS prologue that declares typed parameters; Translate then rewrites the body
 * token by token. In the body, a bracketed name that stands alone becomes a ?n parameter, and one
 * next to a dot becomes a quoted identifier. For a SELECT, Translate also splits out the top-level
 * select list, FROM, WHERE and ORDER BY, and the tables with their aliases. KeysetSql and FetchSql
 * reuse those pieces, with keys from a caller-supplied lookup, to list each row's keys in order
 * and to read one row back by its keys.
 */
#include "dao/jetsql.h"

#include <cctype>
#include <strings.h>

namespace dao::jetsql {
namespace {

// kSpace stands for a whole run of whitespace, so Translate never sees two blanks in a row.
enum class Tok { kWord, kNumber, kString, kBracket, kPunct, kSpace };

struct Token {
  Tok type;
  std::string text;  // word/punct: as written; string/bracket: the contents
};

// Comparing the sizes first keeps a prefix from counting as equal: "JOIN" does not match "JOINS".
bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Strings and [names] keep only their contents, with a doubled quote undone: 'it''s' gives the
// kString it's. Two-character operators <=, >=, != and <> stay one token.
std::vector<Token> Lex(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      out.push_back({Tok::kSpace, " "});
      i = j;
    } else if (IsWordStart(c)) {
      size_t j = i;
      while (j < s.size() && IsWordChar(s[j])) ++j;
      out.push_back({Tok::kWord, std::string(s.substr(i, j - i))});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
      out.push_back({Tok::kNumber, std::string(s.substr(i, j - i))});
      i = j;
    } else if (c == '\'' || c == '"') {
      std::string text;
      size_t j = i + 1;
      for (;;) {
        if (j >= s.size()) throw TranslateError("unterminated string");
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {  // doubled quote
            text += c;
            j += 2;
            continue;
          }
          break;
        }
        text += s[j++];
      }
      out.push_back({Tok::kString, std::move(text)});
      // Moves past the closing quote that ended the loop.
      i = j + 1;
    } else if (c == '[') {
      // The first ']' ends the name, so a name cannot contain ']'.
      size_t j = s.find(']', i + 1);
      if (j == std::string_view::npos) throw TranslateError("unterminated [name]");
      std::string name(s.substr(i + 1, j - i - 1));
      if (name.empty()) throw TranslateError("empty [name]");
      out.push_back({Tok::kBracket, std::move(name)});
      i = j + 1;
    } else if ((c == '<' || c == '>' || c == '!') && i + 1 < s.size() &&
               (s[i + 1] == '=' || (c == '<' && s[i + 1] == '>'))) {
      out.push_back({Tok::kPunct, std::string(s.substr(i, 2))});
      i += 2;
    } else if (c == '#') {
      throw TranslateError("date literals are not supported");
    } else {
      // Any other character is one punctuation token; this includes '.', ',', '(', ')', '*' and
      // ';'.
      out.push_back({Tok::kPunct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

// Case-insensitive; several Jet spellings map to one type, and any other word throws.
ParamType TypeFromWord(std::string_view w) {
  if (IEq(w, "INT") || IEq(w, "INTEGER") || IEq(w, "LONG") || IEq(w, "INTEGER4")) return ParamType::kInt;
  if (IEq(w, "SMALLINT") || IEq(w, "SHORT") || IEq(w, "INTEGER2")) return ParamType::kSmallInt;
  if (IEq(w, "BYTE") || IEq(w, "TINYINT") || IEq(w, "INTEGER1")) return ParamType::kByte;
  if (IEq(w, "TEXT") || IEq(w, "CHAR") || IEq(w, "VARCHAR")) return ParamType::kText;
  if (IEq(w, "DATETIME") || IEq(w, "DATE")) return ParamType::kDate;
  throw TranslateError("unknown parameter type " + std::string(w));
}

// Peek skips blanks and leaves i on the token it returns, or returns null at the end; callers
// advance i themselves once they take the token.
struct Cursor {
  const std::vector<Token>& toks;
  size_t i = 0;
  void SkipSpace() {
    while (i < toks.size() && toks[i].type == Tok::kSpace) ++i;
  }
  const Token* Peek() {
    SkipSpace();
    return i < toks.size() ? &toks[i] : nullptr;
  }
};

// Reads "PARAMETERS a T, b T ...;" when present.
void ReadParameters(Cursor& c, std::vector<Param>& params) {
  const Token* t = c.Peek();
  // Without the keyword, the cursor stays on the first non-blank token and no parameters are
  // declared.
  if (!t || t->type != Tok::kWord || !IEq(t->text, "PARAMETERS")) return;
  ++c.i;
  for (;;) {
    t = c.Peek();
    if (!t || (t->type != Tok::kWord && t->type != Tok::kBracket))
      throw TranslateError("PARAMETERS: name expected");
    Param p{t->text, ParamType::kUntyped};
    ++c.i;
    t = c.Peek();
    if (!t || t->type != Tok::kWord) throw TranslateError("PARAMETERS: type expected for " + p.name);
    p.type = TypeFromWord(t->text);
    ++c.i;
    t = c.Peek();
    // A length in parentheses is skipped, whatever it holds, up to the first ')'.
    if (t && t->type == Tok::kPunct && t->text == "(") {  // TEXT (50)
      while (c.i < c.toks.size() && !(c.toks[c.i].type == Tok::kPunct && c.toks[c.i].text == ")")) ++c.i;
      if (c.i >= c.toks.size()) throw TranslateError("PARAMETERS: ')' expected");
      ++c.i;
      t = c.Peek();
    }
    // Names are compared case-insensitively, so x and X count as the same declaration and throw.
    for (const Param& q : params)
      if (IEq(q.name, p.name)) throw TranslateError("PARAMETERS: " + p.name + " declared twice");
    params.push_back(std::move(p));
    // The prologue must end with ';'. Input that ends right after a declaration throws.
    if (!t) throw TranslateError("PARAMETERS: ';' expected");
    if (t->type == Tok::kPunct && t->text == ",") {
      ++c.i;
      continue;
    }
    if (t->type == Tok::kPunct && t->text == ";") {
      ++c.i;
      return;
    }
    throw TranslateError("PARAMETERS: ',' or ';' expected");
  }
}

// Embedded double quotes are doubled: a"b gives "a""b".
std::string QuoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// Embedded single quotes are doubled: O'Hara gives 'O''Hara'.
std::string QuoteString(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

// Words that can be neither a table nor an alias. Without this list, INNER in "FROM a INNER JOIN
// b" would be taken as a's alias.
bool IsJoinWord(std::string_view w) {
  static const char* kWords[] = {"INNER", "LEFT", "RIGHT", "OUTER", "CROSS", "NATURAL", "JOIN",
                                 "ON", "WHERE", "ORDER", "GROUP", "HAVING", "UNION", "FULL"};
  for (const char* k : kWords)
    if (IEq(w, k)) return true;
  return false;
}

// An output token: translated text, with the word it stands for (for clause
// detection) and its parenthesis depth.
struct Out {
  std::string text;
  Tok type;
  // A '(' and its matching ')' both carry the depth outside them, so depth 0 marks top-level
  // tokens even for the parentheses themselves.
  int depth;
};

// Concatenates the texts of [from, to) and trims blanks at both ends. An empty or all-blank range
// gives an empty string.
std::string Join(const std::vector<Out>& v, size_t from, size_t to) {
  std::string s;
  for (size_t k = from; k < to; ++k) s += v[k].text;
  // trim
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

}  // namespace

const char* ParamTypeName(ParamType t) {
  switch (t) {
    case ParamType::kInt: return "INT";
    case ParamType::kSmallInt: return "SMALLINT";
    case ParamType::kByte: return "BYTE";
    case ParamType::kText: return "TEXT";
    case ParamType::kDate: return "DATETIME";
    // An untyped parameter has no type name and yields an empty string.
    case ParamType::kUntyped: break;
  }
  return "";
}

// Returns the 0-based index by case-insensitive name, or -1 when the name is not there.
int FindParam(const Translation& t, std::string_view name) {
  for (size_t i = 0; i < t.params.size(); ++i)
    if (IEq(t.params[i].name, name)) return static_cast<int>(i);
  return -1;
}

Translation Translate(std::string_view jet_sql) {
  const std::vector<Token> toks = Lex(jet_sql);
  Translation tr;
  Cursor c{toks};
  // Declared parameters take numbers 1..n first. Undeclared [names] are added later in order of
  // first use, so the number a name gets depends on both.
  ReadParameters(c, tr.params);

  // Body: translate token by token.
  std::vector<Out> out;
  int depth = 0;
  bool ended = false;
  for (size_t k = c.i; k < toks.size(); ++k) {
    const Token& t = toks[k];
    // After the ';' only whitespace may follow.
    if (ended) {
      if (t.type == Tok::kSpace) continue;
      throw TranslateError("text after ';'");
    }
    switch (t.type) {
      case Tok::kSpace:
        // A blank at the very start is dropped; a trailing blank is removed after the loop.
        if (!out.empty()) out.push_back({" ", Tok::kSpace, depth});
        break;
      case Tok::kWord:
      case Tok::kNumber:
        out.push_back({t.text, t.type, depth});
        break;
      case Tok::kString:
        out.push_back({QuoteString(t.text), Tok::kString, depth});
        break;
      case Tok::kBracket: {
        // Only a '.' directly next to the brackets counts, so [Orders].[Id] gives "Orders"."Id".
        // With blanks around the dot, each name is a parameter instead.
        bool dotted = (k > 0 && toks[k - 1].type == Tok::kPunct && toks[k - 1].text == ".") ||
                      (k + 1 < toks.size() && toks[k + 1].type == Tok::kPunct && toks[k + 1].text == ".");
        if (dotted) {
          out.push_back({QuoteIdent(t.text), Tok::kWord, depth});
        } else {
          // A repeated name reuses its number. With "PARAMETERS x INT;" and the body WHERE a=[x]
          // AND b=[y] AND c=[x], x is ?1 in both places and y is ?2.
          int idx = FindParam(tr, t.text);
          if (idx < 0) {
            tr.params.push_back({t.text, ParamType::kUntyped});
            idx = static_cast<int>(tr.params.size()) - 1;
          }
          out.push_back({"?" + std::to_string(idx + 1), Tok::kBracket, depth});
        }
        break;
      }
      case Tok::kPunct:
        if (t.text == ";") {
          // The ';' marks the end and is not copied into the output.
          ended = true;
          break;
        }
        if (t.text == "(") ++depth;
        if (t.text == ")") {
          // A ')' with no open '(' throws at once.
          if (--depth < 0) throw TranslateError("unbalanced ')'");
        }
        out.push_back({t.text, Tok::kPunct, t.text == "(" ? depth - 1 : depth});
        break;
    }
  }
  if (depth != 0) throw TranslateError("unbalanced '('");
  while (!out.empty() && out.back().type == Tok::kSpace) out.pop_back();

  // Statement kind.
  size_t first = 0;
  while (first < out.size() && out[first].type == Tok::kSpace) ++first;
  // The first token must be a word; an empty body or one starting with punctuation throws.
  if (first >= out.size() || out[first].type != Tok::kWord) throw TranslateError("empty statement");
  const std::string& head = out[first].text;
  if (IEq(head, "SELECT")) tr.kind = Kind::kSelect;
  else if (IEq(head, "UPDATE")) tr.kind = Kind::kUpdate;
  else if (IEq(head, "DELETE")) tr.kind = Kind::kDelete;
  else if (IEq(head, "INSERT")) tr.kind = Kind::kInsert;
  else throw TranslateError("unsupported statement " + head);

  if (tr.kind == Kind::kDelete) {  // DELETE * FROM t  ->  DELETE FROM t
    size_t k = first + 1;
    while (k < out.size() && out[k].type == Tok::kSpace) ++k;
    if (k < out.size() && out[k].type == Tok::kPunct && out[k].text == "*") {
      out.erase(out.begin() + static_cast<long>(k));
      // The blank after the '*' goes too, so one blank is left between DELETE and FROM.
      if (k < out.size() && out[k].type == Tok::kSpace) out.erase(out.begin() + static_cast<long>(k));
    }
  }
  tr.sql = Join(out, 0, out.size());
  // Other statements return with only sql, kind and params filled in.
  if (tr.kind != Kind::kSelect) return tr;

  // Top-level clauses of a SELECT.
  size_t from_at = 0, where_at = 0, order_at = 0, end = out.size();
  auto word_at = [&](size_t k, const char* w) {
    return out[k].type == Tok::kWord && out[k].depth == 0 && IEq(out[k].text, w);
  };
  auto next_word = [&](size_t k) {
    ++k;
    while (k < out.size() && out[k].type == Tok::kSpace) ++k;
    return k;
  };
  // Only depth-0 words count, so words inside subqueries or function calls are ignored. The first
  // FROM is taken. WHERE counts only before ORDER, and ORDER counts only when BY follows. GROUP BY
  // and HAVING end no clause: their text stays inside WHERE or FROM, but they mark the query as
  // aggregate.
  for (size_t k = first + 1; k < out.size(); ++k) {
    if (out[k].type != Tok::kWord || out[k].depth != 0) continue;
    if (word_at(k, "DISTINCT") || word_at(k, "GROUP") || word_at(k, "HAVING") || word_at(k, "UNION") ||
        word_at(k, "TOP") || word_at(k, "DISTINCTROW"))
      tr.aggregate = true;
    if (!from_at && word_at(k, "FROM")) from_at = k;
    else if (from_at && !where_at && !order_at && word_at(k, "WHERE")) where_at = k;
    else if (from_at && !order_at && word_at(k, "ORDER")) {
      size_t b = next_word(k);
      if (b < out.size() && word_at(b, "BY")) order_at = k;
    }
  }
  if (!from_at) throw TranslateError("SELECT without FROM");
  tr.select_list = Join(out, first + 1, from_at);
  // "SELECT a FROM t WHERE x=1 ORDER BY a" gives select_list a, from t, where x=1 and order_by a.
  size_t from_end = where_at ? where_at : (order_at ? order_at : end);
  tr.from = Join(out, from_at + 1, from_end);
  if (where_at) tr.where = Join(out, where_at + 1, order_at ? order_at : end);
  // next_word(order_at) is the position of BY; +1 starts right after it.
  if (order_at) tr.order_by = Join(out, next_word(order_at) + 1, end);

  // Tables of the FROM clause: the name after FROM, '(', ',' or JOIN.
  bool expect_table = true;
  bool in_on = false;  // inside an ON condition: '(' opens an expression
  for (size_t k = from_at + 1; k < from_end; ++k) {
    const Out& o = out[k];
    if (o.type == Tok::kSpace) continue;
    if (o.type == Tok::kPunct && ((o.text == "(" && !in_on) || o.text == ",")) {
      expect_table = true;
      in_on = false;
      continue;
    }
    if (o.type == Tok::kWord && IEq(o.text, "JOIN")) {
      expect_table = true;
      in_on = false;
      continue;
    }
    if (o.type == Tok::kWord && IEq(o.text, "ON")) {
      expect_table = false;
      in_on = true;
      continue;
    }
    // For "FROM a AS x INNER JOIN b ON x.id = b.id" this records {a, x} and then {b, b}. INNER
    // only clears expect_table; ON after b is a join word, so it is not b's alias.
    if (expect_table && o.type == Tok::kWord && !IsJoinWord(o.text)) {
      TableRef ref{o.text, o.text};
      size_t n = next_word(k);
      if (n < from_end && out[n].type == Tok::kWord && IEq(out[n].text, "AS")) {
        size_t a = next_word(n);
        if (a >= from_end || out[a].type != Tok::kWord) throw TranslateError("alias expected after AS");
        ref.alias = out[a].text;
        k = a;
      } else if (n < from_end && out[n].type == Tok::kWord && !IsJoinWord(out[n].text)) {
        ref.alias = out[n].text;
        k = n;
      }
      // Aliases must differ case-insensitively, so joining a table to itself needs distinct
      // aliases.
      for (const TableRef& r : tr.tables)
        if (IEq(r.alias, ref.alias)) throw TranslateError("table " + ref.alias + " appears twice");
      tr.tables.push_back(std::move(ref));
      expect_table = false;
      continue;
    }
    expect_table = false;
  }
  if (tr.tables.empty()) throw TranslateError("no table in FROM");
  return tr;
}

namespace {
// Ignores the table and always names rowid; the two-argument overloads use it as their key.
std::vector<std::string> Rowid(const std::string&) { return {"rowid"}; }

// A key column of the table as the SQL names it; SQLite's rowid unquoted.
std::string KeyColumn(const TableRef& r, const std::string& col) {
  // Alias o with column Id gives "o"."Id"; rowid gives "o".rowid.
  return QuoteIdent(r.alias) + "." + (col == "rowid" ? col : QuoteIdent(col));
}
}  // namespace

// An explicit ORDER BY wins. Otherwise rows are ordered by each table's primary key in FROM order,
// with rowid for a table whose lookup returns nothing: tables a (key id) and b (no key) give
// "a"."id", "b".rowid.
std::string EffectiveOrder(const Translation& t, const PrimaryKeyLookup& pk) {
  if (!t.order_by.empty()) return t.order_by;
  std::string s;
  for (const TableRef& r : t.tables) {
    std::vector<std::string> cols = pk(r.name);
    if (cols.empty()) cols.push_back("rowid");
    for (const std::string& col : cols) {
      if (!s.empty()) s += ", ";
      s += KeyColumn(r, col);
    }
  }
  return s;
}

std::string KeysetSql(const Translation& t, const PrimaryKeyLookup& pk) { return KeysetSql(t, pk, Rowid); }

std::string FetchSql(const Translation& t) { return FetchSql(t, Rowid); }

// key names the columns that identify each row and are selected; pk only decides the order. The
// WHERE text is reused as it is, so its ?n parameters keep their numbers.
std::string KeysetSql(const Translation& t, const PrimaryKeyLookup& pk, const PrimaryKeyLookup& key) {
  if (t.kind != Kind::kSelect) throw TranslateError("not a SELECT");
  if (t.aggregate) throw TranslateError("DISTINCT, GROUP BY and UNION queries cannot be opened as dynasets");
  std::string s = "SELECT ";
  bool first = true;
  for (const TableRef& r : t.tables) {
    const std::vector<std::string> cols = key(r.name);
    // Unlike EffectiveOrder, an empty key does not fall back to rowid: it throws.
    if (cols.empty()) throw TranslateError("table " + r.name + " has no key to open it as a dynaset");
    for (const std::string& col : cols) {
      if (!first) s += ", ";
      first = false;
      s += KeyColumn(r, col);
    }
  }
  s += " FROM " + t.from;
  if (!t.where.empty()) s += " WHERE " + t.where;
  s += " ORDER BY " + EffectiveOrder(t, pk);
  return s;
}

std::string FetchSql(const Translation& t, const PrimaryKeyLookup& key) {
  if (t.kind != Kind::kSelect) throw TranslateError("not a SELECT");
  // The query's own WHERE is not repeated; the key values alone pick the row.
  std::string s = "SELECT " + t.select_list + " FROM " + t.from + " WHERE ";
  // Key parameters are numbered after the query's own. With two query parameters, tables a and b
  // keyed on id give "a"."id" = ?3 AND "b"."id" IS ?4.
  size_t n = t.params.size();
  for (size_t i = 0; i < t.tables.size(); ++i) {
    const std::vector<std::string> cols = key(t.tables[i].name);
    if (cols.empty()) throw TranslateError("table " + t.tables[i].name + " has no key to open it as a dynaset");
    for (size_t c = 0; c < cols.size(); ++c) {
      if (i || c) s += " AND ";
      // Tables after the first compare with IS, so a NULL key matches NULL; PgDialect turns IS ?n
      // into IS NOT DISTINCT FROM.
      s += KeyColumn(t.tables[i], cols[c]) + (i ? " IS" : " =") + " ?" + std::to_string(++n);
    }
  }
  return s;
}

}  // namespace dao::jetsql
