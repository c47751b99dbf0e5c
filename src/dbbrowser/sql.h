// The SQL access layer over the drivers of sqldriver.h: a pool of connections per opening, a
// statement's result sets read row by row as they arrive (a caller that stops early leaves the
// rest unread: the driver cancels it or drops the connection), values by kind with each
// column's name and database type name, rows affected, transactions, and a cancellation
// context on every call. Bound parameters (texts or NULL) never enter the statement text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "dbbrowser/sqldriver.h"

namespace vesk {

enum class sqlKind { null, boolean, integer, unsignedInt, floating, time, text, bytes };

// One value of a row, by kind.
struct sqlValue {
    sqlKind kind = sqlKind::null;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsignedInt = 0;
    double floating = 0;
    int64_t unixSeconds = 0; // time
    int32_t nanos = 0;       // time
    int32_t utcOffset = 0;   // time: seconds east of UTC
    std::string bytes;       // text or bytes
};

struct sqlColumn {
    std::string name;
    std::string type; // the database type name in capitals; "" when the driver cannot tell
};

using sqlParam = std::optional<std::string>; // a text, or NULL
using sqlParams = std::vector<sqlParam>;
using sqlSettings = std::vector<std::pair<std::string, std::string>>;

// One statement of a batch, with its parameters.
struct sqlStatement {
    std::string sql;
    sqlParams params;
};

// The driver of an engine ("postgres", "mysql", "mariadb", "mssql", "sqlite"). Loads its module
// on first use; SQLite's is built in.
Result<const vsql_driver*> sqlDriverFor(std::string_view engine);
const vsql_driver* sqliteDriver();

class sqlDB;
struct sqlLease;

// A running statement. Reading stops wherever the caller stops: close (or destruction) ends the
// statement without reading the rest.
class sqlRows {
public:
    sqlRows() = default;
    sqlRows(sqlRows&&) noexcept;
    sqlRows& operator=(sqlRows&&) noexcept;
    ~sqlRows();

    // The current result set's columns (none for a statement that returns no rows).
    const std::vector<sqlColumn>& columns() const { return columns_; }
    // Rows changed, for a result without columns; -1 when the engine does not tell.
    int64_t rowsAffected() const { return rowsAffected_; }
    // The next row of the current set; false at its end.
    Result<bool> next();
    const std::vector<sqlValue>& row() const { return row_; }
    // Moves to the next result set; false when none is left.
    Result<bool> nextResultSet();
    // Ends the statement; whatever was not read is left unread.
    void close();

private:
    friend class sqlDB;
    friend class sqlTx;
    // Starts a statement on a held connection and makes its first result set current.
    static Result<sqlRows> start(std::shared_ptr<sqlLease> lease, const Ctx& ctx, std::string_view sql,
                                 const sqlParams& params, int flags);
    // Starts statements that follow each other (sent together where the driver can).
    static Result<sqlRows> startBatch(std::shared_ptr<sqlLease> lease, const Ctx& ctx,
                                      std::vector<sqlStatement> statements);
    Result<void> failure(int status);
    void loadColumns();

    std::shared_ptr<sqlLease> lease_;
    Ctx ctx_;
    Ctx::Registration interrupt_;
    std::vector<sqlColumn> columns_;
    std::vector<sqlValue> row_;
    std::vector<sqlStatement> queued_; // a batch's statements still to start, one at a time
    int64_t rowsAffected_ = -1;
    bool setDone_ = true;
    bool finished_ = true;
};

// What runs SQL: a pool, or the connection of a transaction.
class queryer {
public:
    virtual ~queryer() = default;
    // Runs a statement and makes its first result set current.
    virtual Result<sqlRows> query(const Ctx& ctx, std::string_view sql, const sqlParams& params = {}, int flags = 0) = 0;
    // The first row of the first result set (none when it has no row); the rest is read and
    // dropped, so keep it to statements that answer a row or a few.
    Result<std::optional<std::vector<sqlValue>>> queryRow(const Ctx& ctx, std::string_view sql,
                                                          const sqlParams& params = {});
    // Runs a statement and reads all its results; the rows changed (summed over its results).
    Result<int64_t> exec(const Ctx& ctx, std::string_view sql, const sqlParams& params = {});
};

class sqlTx;

struct sqlPoolLimits {
    int maxOpen = 0;                    // 0: no limit
    int maxIdle = 2;
    std::chrono::seconds idleTime{0};   // 0: idle connections stay
};

// A pool of connections of one opening. Connections are made on first use.
class sqlDB : public queryer, public std::enable_shared_from_this<sqlDB> {
public:
    // Checks the settings with the driver (nothing connects yet).
    static Result<std::shared_ptr<sqlDB>> open(const vsql_driver* driver, sqlSettings settings);
    ~sqlDB() override;

    void setLimits(const sqlPoolLimits& limits);
    const vsql_driver* driver() const { return driver_; }

    // Makes sure a connection can be had and answers.
    Result<void> ping(const Ctx& ctx);
    Result<sqlRows> query(const Ctx& ctx, std::string_view sql, const sqlParams& params = {}, int flags = 0) override;
    // Holds one connection and runs beginSql ("BEGIN", "START TRANSACTION READ ONLY", …) on it.
    Result<sqlTx> begin(const Ctx& ctx, std::string_view beginSql);
    // Holds one connection; beginSql goes with the transaction's first statements, in the same
    // round trip where the driver can, and a failure of it is theirs.
    Result<sqlTx> beginWithFirst(const Ctx& ctx, std::string beginSql);
    // Closes the idle connections; connections in use close when they come back.
    void close();

    // Connections open now, in use or idle (tests).
    int openCount();

private:
    friend struct sqlLease;
    sqlDB(const vsql_driver* driver, sqlSettings settings) : driver_(driver), settings_(std::move(settings)) {}
    Result<std::shared_ptr<sqlLease>> acquire(const Ctx& ctx);
    void release(vsql_conn* c);
    void closeExpired(std::vector<vsql_conn*>& out);

    const vsql_driver* driver_;
    sqlSettings settings_;
    std::mutex mu_;
    std::condition_variable cv_;
    sqlPoolLimits limits_;
    struct Idle {
        vsql_conn* conn;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Idle> idle_;
    int open_ = 0;
    bool closed_ = false;
};

// One transaction on one connection of a pool; rolled back unless committed.
class sqlTx : public queryer {
public:
    sqlTx() = default;
    sqlTx(sqlTx&&) noexcept = default;
    sqlTx& operator=(sqlTx&&) noexcept = default;
    ~sqlTx() override;

    Result<sqlRows> query(const Ctx& ctx, std::string_view sql, const sqlParams& params = {}, int flags = 0) override;
    // Statements that follow each other, each a single statement: their result sets come one
    // after another, and one that fails ends them. Sent together where the driver can
    // (PostgreSQL: one round trip).
    Result<sqlRows> queryBatch(const Ctx& ctx, std::vector<sqlStatement> statements);
    Result<void> commit(const Ctx& ctx);
    Result<void> rollback(const Ctx& ctx);
    // Rolls back without waiting for the server's answer where the driver can (the connection
    // reads it before its next statement); elsewhere as rollback, for 10 s at most.
    void rollbackUnwaited();

private:
    friend class sqlDB;
    std::shared_ptr<sqlLease> lease_;
    bool open_ = false;
    std::string begin_; // not sent yet: it goes with the first statements
};

} // namespace vesk
