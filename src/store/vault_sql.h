// A small SQLite layer for vault.db: a pool of connections, each in WAL mode with a 4000 ms
// busy timeout; statements with bound arguments; rows read whole.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace vesk {

// A BLOB argument (plain strings bind as TEXT).
struct SqlBlob {
    std::string_view bytes;
};
inline SqlBlob blob(std::string_view b) { return SqlBlob{b}; }

class SqlArg {
public:
    SqlArg(std::nullptr_t) : v_(std::monostate{}) {}
    SqlArg(int v) : v_(int64_t(v)) {}
    SqlArg(long v) : v_(int64_t(v)) {}
    SqlArg(long long v) : v_(int64_t(v)) {}
    SqlArg(bool v) : v_(int64_t(v ? 1 : 0)) {}
    SqlArg(double v) : v_(v) {}
    SqlArg(const char* v) : v_(std::string_view(v)) {}
    SqlArg(std::string_view v) : v_(v) {}
    SqlArg(const std::string& v) : v_(std::string_view(v)) {}
    SqlArg(SqlBlob v) : v_(v) {}
    const auto& value() const { return v_; }

private:
    std::variant<std::monostate, int64_t, double, std::string_view, SqlBlob> v_;
};

using SqlArgs = std::initializer_list<SqlArg>;

// One result row; columns by index. A NULL reads as 0 or "".
class SqlRow {
public:
    struct Cell {
        int type = 5; // SQLITE_NULL
        int64_t i = 0;
        double d = 0;
        std::string s;
    };
    std::vector<Cell> cells;
    int64_t integer(size_t i) const;
    double real(size_t i) const;
    const std::string& text(size_t i) const;
    bool isNull(size_t i) const;
};

// How a commit reaches the disk: full waits for it; light (for records that may be lost to a
// power cut, like the activity log) does not, and stays whole all the same.
enum class SqlSync { full, light };

// Reads go through a pool of connections; writes through one writer connection per process,
// taken in turn under a mutex, so writers of one process queue for each other instead of
// sleeping in SQLite's busy handler (other processes are still waited for by that handler).
class SqlDb {
public:
    // Opens (creating) the file and checks that a first connection works.
    static Result<std::unique_ptr<SqlDb>> open(const std::string& path);
    ~SqlDb();
    SqlDb(const SqlDb&) = delete;
    SqlDb& operator=(const SqlDb&) = delete;

    // One statement that writes; returns the number of rows it changed.
    Result<int64_t> exec(std::string_view sql, SqlArgs args = {});
    Result<int64_t> exec(std::string_view sql, const std::vector<SqlArg>& args);
    // Several statements without arguments, run as one batch.
    Result<void> execScript(const std::string& sql);
    // Runs fn inside one write transaction (BEGIN IMMEDIATE): every statement this thread runs
    // on this database meanwhile, reads included, joins it. Committed when fn succeeds, rolled
    // back when it fails. Not nested. A light commit does not wait for the disk.
    Result<void> writeTransaction(const std::function<Result<void>()>& fn, SqlSync sync = SqlSync::full);
    // Every row of one statement.
    Result<std::vector<SqlRow>> query(std::string_view sql, SqlArgs args = {});
    Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<SqlArg>& args);
    // Calls fn on each row until it returns false.
    Result<void> each(std::string_view sql, const std::vector<SqlArg>& args,
                      const std::function<bool(const SqlRow&)>& fn);
    void close();
    const std::string& path() const { return path_; }

private:
    explicit SqlDb(std::string path) : path_(std::move(path)) {}
    Result<sqlite3*> connect();
    Result<sqlite3*> acquire();
    void release(sqlite3* c);
    Result<int64_t> run(sqlite3* c, std::string_view sql, const SqlArg* args, size_t nArgs,
                        const std::function<bool(const SqlRow&)>* fn);
    Result<int64_t> read(std::string_view sql, const SqlArg* args, size_t nArgs,
                         const std::function<bool(const SqlRow&)>* fn);
    Result<int64_t> write(std::string_view sql, const SqlArg* args, size_t nArgs);
    // The writer connection, with writerMu_ held by the caller.
    Result<sqlite3*> writer();
    bool inTransaction() const;

    std::string path_;
    std::mutex mu_;
    std::vector<sqlite3*> idle_;
    bool closed_ = false;
    std::mutex writerMu_;
    sqlite3* writer_ = nullptr;
};

// A read snapshot of a database file, on a connection of its own: it copies the database as it
// stood when the snapshot was taken, whatever other connections and processes write meanwhile.
class SqlSnapshot {
public:
    static Result<SqlSnapshot> take(const std::string& path);
    SqlSnapshot(SqlSnapshot&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    SqlSnapshot& operator=(SqlSnapshot&&) = delete;
    ~SqlSnapshot();
    // Copies the snapshot page by page into a new self-contained file (not a WAL database) made
    // with `mode`, synced once. The file must not exist.
    Result<void> copyTo(const std::string& path, unsigned mode);

private:
    explicit SqlSnapshot(sqlite3* c) : c_(c) {}
    sqlite3* c_ = nullptr;
};

} // namespace vesk
