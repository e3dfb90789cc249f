// Connection strings of a PostgreSQL site: the keyword=value form that
// PostgreSQL's clients read ("host=db1 dbname=plant sslmode=verify-full", or
// "service=plant"), parsed and written back, so that the site tool can hand
// the server a connection string of its own role.  Passwords never travel
// in one: a string with a password is refused.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "site.h"

namespace drovana::site {

// Keyword/value pairs in the order written; a repeated keyword keeps its
// last value in the place of its first.
class Conninfo {
 public:
  // Throws SiteError for a string a client would not read as keyword=value
  // pairs (URIs included: they are not taken), and for one that holds a
  // password.  At most 4096 characters.
  static Conninfo Parse(const std::string& text);

  bool Has(const std::string& key) const;
  std::string Get(const std::string& key) const;  // empty when absent
  void Set(const std::string& key, const std::string& value);
  void Erase(const std::string& key);
  bool empty() const { return pairs_.empty(); }

  // The pairs as text a client reads back to the same pairs; values quoted
  // where they need it.
  std::string Text() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace drovana::site
