/*
 * Loads a database driver, then pools its connections and walks their results. sqlDriverFor loads
 * the driver, and sqlDB keeps a mutex-guarded list of idle connections with a count of open ones;
 * acquire hands one out inside a shared sqlLease, which returns it through release when its last
 * holder lets go. sqlRows runs one statement or a batch on a lease and walks result sets and rows
 * through the driver's next_result, next_row and value calls. When start returns, the rows are
 * already on the first set, and a caller reads next until false, then nextResultSet until false.
 * sqlTx holds one lease across statements and can put off its begin statement until the first
 * statement it runs.
 */
#include "dbbrowser/sql.h"

#include <algorithm>
#include <iterator>

#include "base/module.h"
#include "base/text.h"

namespace vesk {

// SQLite is linked in; the other engines come from a loadable module named after the driver.
Result<const vsql_driver*> sqlDriverFor(std::string_view engine) {
    const char* module = nullptr;
    if (engine == "sqlite") return sqliteDriver();
    if (engine == "postgres") module = "pg";
    else if (engine == "mysql" || engine == "mariadb") module = "mysql";
    else if (engine == "mssql") module = "tds";
    else return fail("no driver for " + std::string(engine));
    void* sym = TRY(moduleSymbol(module, "vesk_sql_driver"));
    const vsql_driver* d = reinterpret_cast<vsql_driver_fn>(sym)();
    // The module's table must carry this build's ABI number, or its function layout cannot be
    // relied on.
    if (!d || d->abi != VSQL_ABI) return fail(std::string("the ") + module + " module does not match this build");
    return d;
}

// A connection taken from a pool; back to the pool when the last holder lets go.
struct sqlLease {
    // Keeps the pool alive while the connection is out.
    std::shared_ptr<sqlDB> pool;
    vsql_conn* conn = nullptr;
    // Runs when the last sqlRows or sqlTx holding the lease lets go.
    ~sqlLease() {
        if (pool && conn) pool->release(conn);
    }
};

// ---- rows ----

namespace {

// Parameters as the driver takes them; they point into params.
std::vector<vsql_param> driverParams(const sqlParams& params) {
    std::vector<vsql_param> ps;
    ps.reserve(params.size());
    // An empty optional becomes a SQL NULL: no data, length 0 and is_null 1.
    for (const auto& p : params) ps.push_back(vsql_param{p ? p->data() : nullptr, p ? p->size() : 0, p ? 0 : 1});
    return ps;
}

} // namespace

sqlRows::sqlRows(sqlRows&& o) noexcept { *this = std::move(o); }

// This object's own statement is finished first. The source is then marked finished, so its
// destructor does not finish the connection that now belongs here.
sqlRows& sqlRows::operator=(sqlRows&& o) noexcept {
    if (this != &o) {
        close();
        lease_ = std::move(o.lease_);
        ctx_ = std::move(o.ctx_);
        interrupt_ = std::move(o.interrupt_);
        columns_ = std::move(o.columns_);
        row_ = std::move(o.row_);
        queued_ = std::move(o.queued_);
        rowsAffected_ = o.rowsAffected_;
        setDone_ = o.setDone_;
        finished_ = o.finished_;
        o.finished_ = true;
        o.setDone_ = true;
    }
    return *this;
}

sqlRows::~sqlRows() { close(); }

void sqlRows::close() {
    // A statement still producing results is cut off through the driver; for the TDS driver that
    // loses the connection.
    if (!finished_ && lease_) lease_->pool->driver()->finish(lease_->conn);
    finished_ = true;
    setDone_ = true;
    queued_.clear();
    // The interrupt registration is dropped before the lease. The context's callback then cannot
    // reach a connection that may by then be back in the pool.
    interrupt_ = Ctx::Registration();
    lease_.reset();
}

// Turns a driver status into the returned error and ends the statement.
Result<void> sqlRows::failure(int status) {
    // Whatever the driver saw, a context that ended is the reason.
    if (auto e = ctx_.err(); !e) {
        close();
        return e;
    }
    // The driver's message is read before close, because close lets go of the lease and with it
    // the connection the text belongs to.
    std::string msg = status == VSQL_CANCELLED ? errCancelled.message() : lease_->pool->driver()->error(lease_->conn);
    close();
    if (status == VSQL_CANCELLED) return fail(errCancelled);
    return fail(msg.empty() ? std::string("the database call failed") : msg);
}

void sqlRows::loadColumns() {
    const vsql_driver* d = lease_->pool->driver();
    int n = d->columns(lease_->conn);
    columns_.clear();
    for (int i = 0; i < n; i++) {
        const char* name = d->column_name(lease_->conn, i);
        const char* type = d->column_type(lease_->conn, i);
        columns_.push_back({name ? name : "", type ? type : ""});
    }
    // Only a set without columns carries a row count.
    rowsAffected_ = n == 0 ? d->rows_affected(lease_->conn) : -1;
    row_.assign(static_cast<size_t>(n), sqlValue{});
}

// Reads one row into row_. Each value is copied, because what the driver points to lasts only
// until its next call.
Result<bool> sqlRows::next() {
    if (finished_ || setDone_) return false;
    const vsql_driver* d = lease_->pool->driver();
    int rc = d->next_row(lease_->conn, ctx_.fd());
    if (rc < 0) return std::unexpected(failure(rc).error());
    if (rc == 0) {
        setDone_ = true;
        return false;
    }
    for (size_t i = 0; i < row_.size(); i++) {
        vsql_value v{};
        d->value(lease_->conn, static_cast<int>(i), &v);
        sqlValue& out = row_[i];
        out.kind = sqlKind::null;
        switch (v.kind) {
        case VSQL_BOOL: out.kind = sqlKind::boolean; out.boolean = v.i != 0; break;
        case VSQL_INT: out.kind = sqlKind::integer; out.integer = v.i; break;
        // The driver passes unsigned values in the signed field, and the cast gives back the same
        // bits.
        case VSQL_UINT: out.kind = sqlKind::unsignedInt; out.unsignedInt = static_cast<uint64_t>(v.i); break;
        case VSQL_FLOAT: out.kind = sqlKind::floating; out.floating = v.f; break;
        case VSQL_TIME:
            out.kind = sqlKind::time;
            out.unixSeconds = v.i;
            out.nanos = v.nsec;
            out.utcOffset = v.utc_offset;
            break;
        case VSQL_TEXT:
        case VSQL_BYTES:
            out.kind = v.kind == VSQL_TEXT ? sqlKind::text : sqlKind::bytes;
            out.bytes.assign(v.data ? v.data : "", v.len);
            break;
        default: break;
        }
    }
    return true;
}

// Moves to the next result set, starting queued statements as each one ends. When nothing is left,
// it lets go of the lease.
Result<bool> sqlRows::nextResultSet() {
    if (finished_) return false;
    const vsql_driver* d = lease_->pool->driver();
    int rc = d->next_result(lease_->conn, ctx_.fd());
    // A batch whose driver sends one statement at a time: the next one starts where one ends.
    while (rc == 0 && !queued_.empty()) {
        // Runs only after the driver has reported no further results for the current statement. If
        // a queued statement fails to start, its rc leaves the loop as an error.
        sqlStatement next = std::move(queued_.front());
        queued_.erase(queued_.begin());
        if (auto e = ctx_.err(); !e) {
            close();
            return std::unexpected(e.error());
        }
        auto ps = driverParams(next.params);
        rc = d->query(lease_->conn, next.sql.data(), next.sql.size(), ps.data(), static_cast<int>(ps.size()),
                      VSQL_ONE_STATEMENT, ctx_.fd());
        if (rc == VSQL_OK) rc = d->next_result(lease_->conn, ctx_.fd());
    }
    if (rc < 0) return std::unexpected(failure(rc).error());
    if (rc == 0) {
        // The statement is over: nothing is left to finish.
        finished_ = true;
        setDone_ = true;
        columns_.clear();
        row_.clear();
        interrupt_ = Ctx::Registration();
        lease_.reset();
        return false;
    }
    setDone_ = false;
    loadColumns();
    return true;
}

// ---- queryer helpers ----

Result<std::optional<std::vector<sqlValue>>> queryer::queryRow(const Ctx& ctx, std::string_view sql,
                                                               const sqlParams& params) {
    // The query already sits on its first result set.
    sqlRows rows = TRY(query(ctx, sql, params));
    std::optional<std::vector<sqlValue>> first;
    // Only the first row of the first set is kept; an empty result gives an empty optional.
    if (TRY(rows.next())) first = rows.row();
    // The statement is read to its end: a one-row answer leaves the connection ready for reuse.
    do {
        while (TRY(rows.next())) {
        }
    } while (TRY(rows.nextResultSet()));
    return first;
}

// Runs the statement and adds up the counts of the sets without columns. For example, two UPDATEs
// of 3 and 2 rows give 5. It returns -1 when no set reported a count.
Result<int64_t> queryer::exec(const Ctx& ctx, std::string_view sql, const sqlParams& params) {
    sqlRows rows = TRY(query(ctx, sql, params));
    int64_t total = 0;
    bool any = false;
    do {
        while (TRY(rows.next())) {
        }
        if (rows.columns().empty() && rows.rowsAffected() >= 0) {
            total += rows.rowsAffected();
            any = true;
        }
    } while (TRY(rows.nextResultSet()));
    return any ? total : -1;
}

// ---- pool ----

Result<sqlRows> sqlRows::start(std::shared_ptr<sqlLease> lease, const Ctx& ctx, std::string_view sql,
                               const sqlParams& params, int flags) {
    // Sends one statement on the lease and moves to its first result set.
    const vsql_driver* d = lease->pool->driver();
    std::vector<vsql_param> ps = driverParams(params);
    sqlRows rows;
    rows.ctx_ = ctx;
    rows.lease_ = lease;
    vsql_conn* c = lease->conn;
    // The context's end interrupts the connection from whatever thread ends it, even while query
    // is blocked.
    rows.interrupt_ = ctx.onDone([d, c] { d->interrupt(c); });
    if (auto e = ctx.err(); !e) return std::unexpected(e.error());
    int rc = d->query(c, sql.data(), sql.size(), ps.data(), static_cast<int>(ps.size()), flags, ctx.fd());
    if (rc < 0) {
        // Marked unfinished so that the close inside failure asks the driver to finish the
        // connection.
        rows.finished_ = false;
        return std::unexpected(rows.failure(rc).error());
    }
    rows.finished_ = false;
    TRY(rows.nextResultSet());
    return rows;
}

// Runs several statements. With more than one and a driver that has query_batch, they go together;
// otherwise the first goes alone and the rest wait in queued_ for nextResultSet.
Result<sqlRows> sqlRows::startBatch(std::shared_ptr<sqlLease> lease, const Ctx& ctx,
                                    std::vector<sqlStatement> statements) {
    if (statements.empty()) return fail("no statement to run");
    const vsql_driver* d = lease->pool->driver();
    sqlRows rows;
    rows.ctx_ = ctx;
    rows.lease_ = lease;
    vsql_conn* c = lease->conn;
    rows.interrupt_ = ctx.onDone([d, c] { d->interrupt(c); });
    if (auto e = ctx.err(); !e) return std::unexpected(e.error());
    int rc;
    if (d->query_batch && statements.size() > 1) {
        std::vector<std::vector<vsql_param>> ps;
        std::vector<vsql_statement> vs;
        for (const auto& st : statements) ps.push_back(driverParams(st.params));
        for (size_t i = 0; i < statements.size(); i++)
            vs.push_back(vsql_statement{statements[i].sql.data(), statements[i].sql.size(), ps[i].data(),
                                        static_cast<int>(ps[i].size())});
        rc = d->query_batch(c, vs.data(), static_cast<int>(vs.size()), ctx.fd());
    } else {
        auto ps = driverParams(statements.front().params);
        rc = d->query(c, statements.front().sql.data(), statements.front().sql.size(), ps.data(),
                      static_cast<int>(ps.size()), VSQL_ONE_STATEMENT, ctx.fd());
        rows.queued_.assign(std::make_move_iterator(statements.begin() + 1), std::make_move_iterator(statements.end()));
    }
    // Set before any failure so that close will finish the connection.
    rows.finished_ = false;
    if (rc < 0) return std::unexpected(rows.failure(rc).error());
    TRY(rows.nextResultSet());
    return rows;
}

// Checks the settings with the driver and builds an empty pool. No connection is opened until
// acquire.
Result<std::shared_ptr<sqlDB>> sqlDB::open(const vsql_driver* driver, sqlSettings settings) {
    std::vector<vsql_setting> cs;
    for (auto& [k, v] : settings) cs.push_back(vsql_setting{k.c_str(), v.c_str()});
    char* err = nullptr;
    if (driver->check(cs.data(), static_cast<int>(cs.size()), &err) != VSQL_OK) {
        std::string msg = err ? err : "the settings were refused";
        // The message was allocated by the driver, so the driver frees it.
        if (err) driver->free_text(err);
        return fail(msg);
    }
    return std::shared_ptr<sqlDB>(new sqlDB(driver, std::move(settings)));
}

sqlDB::~sqlDB() {
    // Leases hold the pool, so none is out now.
    for (auto& i : idle_) driver_->close(i.conn);
}

// Applies new limits. Idle connections beyond maxIdle are closed oldest first, and a negative
// maxIdle counts as 0.
void sqlDB::setLimits(const sqlPoolLimits& limits) {
    std::vector<vsql_conn*> drop;
    {
        std::lock_guard lock(mu_);
        limits_ = limits;
        while (static_cast<int>(idle_.size()) > std::max(limits_.maxIdle, 0)) {
            drop.push_back(idle_.front().conn);
            idle_.erase(idle_.begin());
            open_--;
        }
    }
    // Connections are closed outside the lock, and waiters are woken since maxOpen may have grown.
    for (auto* c : drop) driver_->close(c);
    cv_.notify_all();
}

// Moves idle connections older than idleTime into out and takes them off the count. The caller
// holds mu_ and closes them later, and an idleTime of zero or less keeps them forever.
void sqlDB::closeExpired(std::vector<vsql_conn*>& out) {
    if (limits_.idleTime.count() <= 0) return;
    auto cutoff = std::chrono::steady_clock::now() - limits_.idleTime;
    std::erase_if(idle_, [&](const Idle& i) {
        if (i.since > cutoff) return false;
        out.push_back(i.conn);
        open_--;
        return true;
    });
}

int sqlDB::openCount() {
    std::lock_guard lock(mu_);
    return open_;
}

// Hands out a connection: the most recently returned idle one that is still usable, or a new one
// while the open count is under maxOpen (0 or less means no limit). Otherwise it waits until one
// is returned or the context ends.
Result<std::shared_ptr<sqlLease>> sqlDB::acquire(const Ctx& ctx) {
    auto lease = std::make_shared<sqlLease>();
    auto self = shared_from_this();
    // Wakes the wait below when the context ends, so the loop can see ctx.err.
    auto wake = ctx.onDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::vector<vsql_conn*> drop;
    bool openNew = false;
    {
        std::unique_lock lock(mu_);
        while (true) {
            closeExpired(drop);
            if (closed_) {
                lock.unlock();
                for (auto* c : drop) driver_->close(c);
                return fail("the database connection is closed");
            }
            if (auto e = ctx.err(); !e) {
                lock.unlock();
                for (auto* c : drop) driver_->close(c);
                return std::unexpected(e.error());
            }
            if (!idle_.empty()) {
                vsql_conn* c = idle_.back().conn;
                idle_.pop_back();
                // A connection that is no longer usable is closed and the search goes on.
                if (driver_->usable(c)) {
                    lease->conn = c;
                    break;
                }
                drop.push_back(c);
                open_--;
                continue;
            }
            if (limits_.maxOpen <= 0 || open_ < limits_.maxOpen) {
                // The slot is counted before connecting, outside the lock, so that other callers
                // cannot go past maxOpen meanwhile.
                open_++;
                openNew = true;
                break;
            }
            cv_.wait(lock);
        }
    }
    for (auto* c : drop) driver_->close(c);
    if (openNew) {
        sqlSettings s = settings_;
        // The driver gets the time the context has left, at least 1 ms. For example, 250 ms left
        // gives "250", and 0 gives "1".
        if (int ms = ctx.remainingMs(); ms >= 0) s.emplace_back("timeout_ms", std::to_string(std::max(ms, 1)));
        std::vector<vsql_setting> cs;
        for (auto& [k, v] : s) cs.push_back(vsql_setting{k.c_str(), v.c_str()});
        vsql_conn* c = nullptr;
        char* err = nullptr;
        int rc = driver_->open(cs.data(), static_cast<int>(cs.size()), ctx.fd(), &c, &err);
        if (rc != VSQL_OK || !c) {
            std::string msg = err ? err : "could not connect";
            if (err) driver_->free_text(err);
            {
                std::lock_guard lock(mu_);
                // The slot reserved above is given back, and waiters are woken.
                open_--;
            }
            cv_.notify_all();
            // A context that ended explains the failure better than the driver's message.
            if (auto e = ctx.err(); !e) return std::unexpected(e.error());
            return fail(withoutRepeatedLines(msg));
        }
        lease->conn = c;
    }
    lease->pool = std::move(self);
    return lease;
}

// Takes back a connection from a lease. It is kept only if the pool is open, the connection is
// usable and fewer than maxIdle are idle, so a maxIdle of 0 closes every returned connection.
void sqlDB::release(vsql_conn* c) {
    bool keep = false;
    std::vector<vsql_conn*> drop;
    {
        std::lock_guard lock(mu_);
        closeExpired(drop);
        keep = !closed_ && driver_->usable(c) && static_cast<int>(idle_.size()) < limits_.maxIdle;
        if (keep) idle_.push_back(Idle{c, std::chrono::steady_clock::now()});
        else open_--;
    }
    cv_.notify_all();
    if (!keep) driver_->close(c);
    for (auto* d : drop) driver_->close(d);
}

// Closes the idle connections and marks the pool closed. Connections still leased are closed when
// release sees closed_.
void sqlDB::close() {
    std::vector<Idle> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
    for (auto& i : idle) driver_->close(i.conn);
}

Result<void> sqlDB::ping(const Ctx& ctx) {
    auto lease = TRY(acquire(ctx));
    vsql_conn* c = lease->conn;
    const vsql_driver* d = driver_;
    // The context's end interrupts the ping from another thread.
    auto reg = ctx.onDone([d, c] { d->interrupt(c); });
    int rc = d->ping(c, ctx.fd());
    if (rc == VSQL_OK) return {};
    if (auto e = ctx.err(); !e) return e;
    std::string msg = d->error(c);
    return fail(msg.empty() ? std::string("the server did not answer") : msg);
}

Result<sqlRows> sqlDB::query(const Ctx& ctx, std::string_view sql, const sqlParams& params, int flags) {
    auto lease = TRY(acquire(ctx));
    return sqlRows::start(std::move(lease), ctx, sql, params, flags);
}

// Runs beginSql at once on a connection of its own.
Result<sqlTx> sqlDB::begin(const Ctx& ctx, std::string_view beginSql) {
    sqlTx tx;
    tx.lease_ = TRY(acquire(ctx));
    TRY(tx.exec(ctx, beginSql));
    tx.open_ = true;
    return tx;
}

// Keeps beginSql to send together with the transaction's first statement. If nothing is run,
// nothing is sent.
Result<sqlTx> sqlDB::beginWithFirst(const Ctx& ctx, std::string beginSql) {
    sqlTx tx;
    tx.lease_ = TRY(acquire(ctx));
    tx.begin_ = std::move(beginSql);
    tx.open_ = true;
    return tx;
}

// ---- transactions ----

void sqlTx::rollbackUnwaited() {
    // Rolls back without waiting for an answer when the driver can send detached and the begin was
    // already sent. Otherwise it runs a blocking rollback limited to 10 seconds.
    if (!open_) return;
    const vsql_driver* d = lease_ ? lease_->pool->driver() : nullptr;
    if (!begin_.empty() || !d || !d->send_detached) {
        (void)rollback(Ctx::withTimeout(Ctx::background(), std::chrono::seconds(10)));
        return;
    }
    open_ = false;
    // A connection that could not send it is not usable, and the pool closes it.
    (void)d->send_detached(lease_->conn, "ROLLBACK", 8, -1);
    lease_.reset();
}

sqlTx::~sqlTx() {
    // A transaction left open is rolled back here, with up to 10 seconds to do so.
    if (open_ && lease_) (void)rollback(Ctx::withTimeout(Ctx::background(), std::chrono::seconds(10)));
}

Result<sqlRows> sqlTx::query(const Ctx& ctx, std::string_view sql, const sqlParams& params, int flags) {
    if (!lease_) return fail("the transaction has ended");
    if (!begin_.empty()) {
        // A statement that must run alone is sent in a batch of two, the begin and then the
        // statement.
        if (flags & VSQL_ONE_STATEMENT) return queryBatch(ctx, {{std::string(sql), params}});
        // A text of several statements goes alone; the begin goes before it.
        std::string begin = std::exchange(begin_, {});
        TRY(exec(ctx, begin));
    }
    return sqlRows::start(lease_, ctx, sql, params, flags);
}

// Runs the statements. A pending begin goes first, in the same batch.
Result<sqlRows> sqlTx::queryBatch(const Ctx& ctx, std::vector<sqlStatement> statements) {
    if (!lease_) return fail("the transaction has ended");
    if (begin_.empty()) return sqlRows::startBatch(lease_, ctx, std::move(statements));
    statements.insert(statements.begin(), sqlStatement{std::exchange(begin_, {}), {}});
    sqlRows rows = TRY(sqlRows::startBatch(lease_, ctx, std::move(statements)));
    // startBatch leaves the rows on the begin's result, and this call moves them to the first
    // caller statement.
    TRY(rows.nextResultSet()); // past the begin's
    return rows;
}

Result<void> sqlTx::commit(const Ctx& ctx) {
    if (!open_) return fail("the transaction has ended");
    open_ = false;
    // A begin that was never sent leaves nothing on the server to commit.
    if (!begin_.empty()) {
        lease_.reset(); // nothing was sent
        return {};
    }
    // The lease is let go whether COMMIT succeeds or not, and the transaction stays ended.
    auto res = exec(ctx, "COMMIT");
    lease_.reset();
    if (!res) return std::unexpected(res.error());
    return {};
}

// Ending a transaction that is already over succeeds and does nothing.
Result<void> sqlTx::rollback(const Ctx& ctx) {
    if (!open_) return {};
    open_ = false;
    if (!begin_.empty()) {
        lease_.reset();
        return {};
    }
    auto res = exec(ctx, "ROLLBACK");
    lease_.reset();
    if (!res) return std::unexpected(res.error());
    return {};
}

} // namespace vesk
