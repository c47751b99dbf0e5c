/* The table of operations of one database driver. The PostgreSQL, MySQL/MariaDB and SQL Server
 * drivers live in modules opened with dlopen (libvesk-pg.so, libvesk-mysql.so, libvesk-tds.so),
 * each exporting `vesk_sql_driver`; the SQLite driver is part of the executable. The executable
 * links its C++ runtime statically, so nothing but C types crosses this table.
 *
 * A connection runs one statement at a time: query starts it, next_result steps to each of its
 * result sets, next_row reads the current set's rows one by one (values valid until the next
 * call), finish ends it. Calls that wait on the server also watch cancel_fd (readable once the
 * caller gave up; -1 for none) and return VSQL_CANCELLED then; interrupt, callable from any
 * thread, makes a waiting call return soon for drivers that cannot watch a descriptor. */
#ifndef VESK_SQLDRIVER_H
#define VESK_SQLDRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VSQL_ABI 2

enum vsql_status {
    VSQL_OK = 0,
    VSQL_ERROR = -1,     /* the connection's error() says why */
    VSQL_CANCELLED = -2, /* cancel_fd became readable or interrupt was called */
};

/* The kind of a value read from a row. */
enum vsql_kind {
    VSQL_NULL = 0,
    VSQL_BOOL,  /* i: 0 or 1 */
    VSQL_INT,   /* i */
    VSQL_UINT,  /* i holds the bits of an unsigned 64-bit number */
    VSQL_FLOAT, /* f */
    VSQL_TIME,  /* i: Unix seconds, nsec, utc_offset (seconds east of UTC) */
    VSQL_TEXT,  /* data, len */
    VSQL_BYTES, /* data, len */
};

typedef struct vsql_value {
    int kind;
    int64_t i;
    double f;
    int32_t nsec;
    int32_t utc_offset;
    const char* data;
    size_t len;
} vsql_value;

/* A bound parameter: a text, or NULL when is_null. */
typedef struct vsql_param {
    const char* data;
    size_t len;
    int is_null;
} vsql_param;

/* One setting of an opening, as text ("host", "port", "password", …; per driver). */
typedef struct vsql_setting {
    const char* key;
    const char* value;
} vsql_setting;

/* query flags */
#define VSQL_ONE_STATEMENT 1 /* refuse a text holding more than one statement */

/* One statement of a batch: a single statement, with its parameters. */
typedef struct vsql_statement {
    const char* sql;
    size_t len;
    const vsql_param* params;
    int nparams;
} vsql_statement;

typedef struct vsql_conn vsql_conn;

typedef struct vsql_driver {
    int abi;
    const char* name;
    /* Whether the settings can be used, without connecting; *err as with open. */
    int (*check)(const vsql_setting* settings, int nsettings, char** err);
    /* Opens a connection. On failure *err is a message to release with free_text. */
    int (*open)(const vsql_setting* settings, int nsettings, int cancel_fd, vsql_conn** out, char** err);
    void (*close)(vsql_conn* c);
    /* From any thread: a waiting call returns soon (the connection may be unusable after). */
    void (*interrupt)(vsql_conn* c);
    /* Whether the connection can take another statement (cheap, no round trip). */
    int (*usable)(vsql_conn* c);
    /* The message of the last failure, valid until the next call. */
    const char* (*error)(vsql_conn* c);
    int (*ping)(vsql_conn* c, int cancel_fd);
    int (*query)(vsql_conn* c, const char* sql, size_t len, const vsql_param* params, int nparams, int flags,
                 int cancel_fd);
    /* 1: the next result set is current (possibly one without columns), 0: none is left. */
    int (*next_result)(vsql_conn* c, int cancel_fd);
    int (*columns)(vsql_conn* c);
    const char* (*column_name)(vsql_conn* c, int i);
    /* The database type name in capitals ("INT8", "VARCHAR", …); "" when unknown. */
    const char* (*column_type)(vsql_conn* c, int i);
    /* Rows changed by the current result when it has no columns; -1 when unknown. */
    int64_t (*rows_affected)(vsql_conn* c);
    /* 1: a row is current, 0: the set has no further row. */
    int (*next_row)(vsql_conn* c, int cancel_fd);
    void (*value)(vsql_conn* c, int col, vsql_value* out);
    /* Ends the statement without reading what is left: the driver cancels it on the server or
     * drops the connection (usable() tells). */
    void (*finish)(vsql_conn* c);
    void (*free_text)(char* text);
    /* Starts statements as query would start each in turn (VSQL_ONE_STATEMENT), all sent at
     * once: their result sets come one after another, as a single statement's would. One that
     * fails ends the batch (those after it do not run) and its error ends the reading. Outside
     * a transaction they make one, as the statements of one text do. NULL when the driver sends
     * one statement at a time. */
    int (*query_batch)(vsql_conn* c, const vsql_statement* stmts, int n, int cancel_fd);
    /* Sends a statement whose results nobody reads and returns without waiting for them: the
     * driver reads and drops them before the connection's next statement, and usable() does not
     * count them. NULL when the driver waits for every statement. */
    int (*send_detached)(vsql_conn* c, const char* sql, size_t len, int cancel_fd);
} vsql_driver;

typedef const vsql_driver* (*vsql_driver_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
