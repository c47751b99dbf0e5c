// What the database browser knows of each engine's SQL, one table of operations per engine.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

struct dialect {
    // The schema a new session starts in; "" when the connection's database is the schema.
    std::string (*DefaultSchema)();
};

extern const dialect pgDialect;   // postgres
extern const dialect myDialect;   // mysql, mariadb
extern const dialect liteDialect; // sqlite
extern const dialect msDialect;   // mssql

// The dialect of an engine; nullptr for an unknown one.
const dialect* dialectFor(std::string_view engine);

} // namespace vesk
