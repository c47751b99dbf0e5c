#include "dbbrowser/dbdialect.h"

namespace vesk {

const dialect pgDialect{[] { return std::string("public"); }};
const dialect myDialect{[] { return std::string(); }};
const dialect liteDialect{[] { return std::string("main"); }};
const dialect msDialect{[] { return std::string("dbo"); }};

const dialect* dialectFor(std::string_view engine) {
    if (engine == "postgres") return &pgDialect;
    if (engine == "mysql" || engine == "mariadb") return &myDialect;
    if (engine == "sqlite") return &liteDialect;
    if (engine == "mssql") return &msDialect;
    return nullptr;
}

} // namespace vesk
