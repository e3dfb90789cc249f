/*
 * Parses a keyword=value connection string into pairs kept in order, with single-quoted values and
 * backslash escapes, and refuses URIs, passwords, strings over 4096 characters and empty strings.
 * Text writes the pairs back, quoting values that are empty or hold spaces, quotes or backslashes,
 * so that Parse reads them back the same.
 */
#include "conninfo.h"

#include <cctype>

namespace drovana::site {
namespace {

constexpr size_t kMaxConninfo = 4096;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

}  // namespace

Conninfo Conninfo::Parse(const std::string& text) {
  if (text.size() > kMaxConninfo) throw SiteError("The connection string is longer than 4096 characters.");
  if (text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0)
    throw SiteError("Give the connection as keyword=value pairs (host=... dbname=...) or service=NAME, not as a URI.");
  Conninfo c;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && IsSpace(text[i])) ++i;
    if (i == n) break;
    const size_t key_start = i;
    while (i < n && IsKeyChar(text[i])) ++i;
    std::string key = text.substr(key_start, i - key_start);
    while (i < n && IsSpace(text[i])) ++i;
    // A key is letters, digits or underscores followed by "="; "host", "=x" and a bare quoted word
    // all stop here.
    if (key.empty() || i == n || text[i] != '=')
      throw SiteError("The connection string is not keyword=value pairs (at \"" + text.substr(key_start, 20) + "\").");
    ++i;
    while (i < n && IsSpace(text[i])) ++i;
    std::string value;
    if (i < n && text[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        // Inside quotes a backslash takes the next character literally, so 'it\'s' gives it's.
        if (text[i] == '\\' && i + 1 < n) {
          value += text[i + 1];
          i += 2;
        } else if (text[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          value += text[i++];
        }
      }
      if (!closed) throw SiteError("The connection string has a quote that does not close.");
    } else {
      while (i < n && !IsSpace(text[i])) {
        if (text[i] == '\\' && i + 1 < n) ++i;
        value += text[i++];
      }
    }
    // The message names only the key, never its value, so the password is not repeated.
    if (key == "password")
      throw SiteError("The connection string holds a password. Passwords go in PostgreSQL's password file "
                      "(~/.pgpass, or the file PGPASSFILE names), never on a command line or in a site file.");
    // Set keeps a repeated key in its first place with its last value: "dbname=a dbname=b" gives
    // dbname b.
    c.Set(key, value);
  }
  if (c.empty()) throw SiteError("The connection string is empty.");
  return c;
}

bool Conninfo::Has(const std::string& key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return true;
  return false;
}

std::string Conninfo::Get(const std::string& key) const {
  for (const auto& [k, v] : pairs_)
    if (k == key) return v;
  return {};
}

void Conninfo::Set(const std::string& key, const std::string& value) {
  for (auto& [k, v] : pairs_)
    if (k == key) {
      v = value;
      return;
    }
  pairs_.emplace_back(key, value);
}

void Conninfo::Erase(const std::string& key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

std::string Conninfo::Text() const {
  std::string out;
  for (const auto& [k, v] : pairs_) {
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    // An empty value is written as '' because an unquoted empty value would let Parse take the
    // next pair as the value.
    bool plain = !v.empty();
    for (char c : v)
      if (IsSpace(c) || c == '\'' || c == '\\') plain = false;
    if (plain) {
      out += v;
      continue;
    }
    out += '\'';
    for (char c : v) {
      // Quotes and backslashes get a backslash before them, which Parse undoes inside quotes.
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace drovana::site
