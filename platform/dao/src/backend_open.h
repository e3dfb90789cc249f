// Internal: the backend a database path names.
#pragma once

#include <memory>
#include <string>

#include "backend.h"
#include "dao/database.h"

namespace dao::backend {

// NAME.mdb is an SQLite file.  NAME.pg is a small text file holding the
// libpq connection string of a PostgreSQL database; it is also taken in
// place of a NAME.mdb that is not there.  Both files present is an error
// naming them (3001): a site uses one database.
std::unique_ptr<Backend> OpenBackend(const std::string& path, const DatabaseOptions& options);

}  // namespace dao::backend
