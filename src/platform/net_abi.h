/* The table of the network module libvesk-net.so (libcurl and libarchive), opened with dlopen on
 * first use. Only C types cross: the executable carries its own static C++ runtime and the module
 * another. Code uses it through platform/http.h, never directly. */
#ifndef VESK_NET_ABI_H
#define VESK_NET_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_NET_ABI_VERSION 4
#define VESK_NET_ENTRY "vesk_net_entry"

/* Error classes of a request. */
enum {
    VESK_NET_OK = 0,
    VESK_NET_DNS = 1,       /* the host name did not resolve */
    VESK_NET_REFUSED = 2,   /* nothing listens, or the connection was reset before a reply */
    VESK_NET_TIMEOUT = 3,   /* connect, total or idle time-out, or the low-speed limit */
    VESK_NET_TLS = 4,       /* handshake or certificate failure */
    VESK_NET_TOO_LARGE = 5, /* the reply body passed max_body */
    VESK_NET_CANCELLED = 6, /* the cancel object fired or a callback asked to stop */
    VESK_NET_BAD_URL = 7,   /* malformed address or a scheme other than http/https */
    VESK_NET_OTHER = 8,
    VESK_NET_REDIRECT = 9,       /* the final reply is a 3xx: not followed, or nowhere to follow */
    VESK_NET_NO_DESCRIPTORS = 10, /* the process (or system) ran out of file descriptors */
    VESK_NET_WATCH_CLOSED = 11   /* the peer of watch_fd hung up */
};

typedef struct vesk_net_header {
    const char* name;
    const char* value;
} vesk_net_header;

/* A cancel object: fired once from any thread, it stops every request that carries it at once.
 * Firing is sticky; free it only after the requests that carry it have returned. */
typedef struct vesk_net_cancel vesk_net_cancel;

typedef struct vesk_net_request {
    const char* method; /* "GET", "POST", … */
    const char* url;
    const vesk_net_header* headers;
    size_t header_count;
    const char* body; /* sent when not NULL (may be empty) */
    size_t body_len;
    long connect_timeout_ms; /* 0: libcurl's default */
    long timeout_ms;         /* the whole request; 0: none */
    long low_speed_bytes;    /* abort when slower than this many bytes per second … */
    long low_speed_secs;     /* … for this many seconds; 0: off */
    uint64_t max_body;       /* reply body cap in bytes; 0: none */
    int follow_redirects;    /* up to 5; https never goes down to http */
    vesk_net_cancel* cancel; /* may be NULL */
    /* Called once when the final reply's head is in, before any body (never for a 3xx, which
     * ends the request with VESK_NET_REDIRECT). Nonzero stops. */
    int (*on_head)(void* ctx, int status, const char* reason, const vesk_net_header* headers, size_t count);
    /* When set, the body goes here as it arrives and is not kept. Nonzero stops. */
    int (*on_body)(void* ctx, const char* data, size_t len);
    void* ctx;
    long idle_timeout_ms; /* fail when nothing arrives for this long (also before the head); 0: none */
    int watch_fd;         /* a connected socket whose peer hanging up stops the request; -1: none */
    /* When set (and body is NULL), the body of read_len bytes is read from here as it is sent:
     * up to len bytes into buf, the count; -1 fails the request. */
    long (*on_read)(void* ctx, char* buf, size_t len);
    int64_t read_len;
} vesk_net_request;

typedef struct vesk_net_response {
    int status;             /* 0 when no reply came */
    char* reason;           /* the status line's text after the code ("Not Found"); may be "" */
    vesk_net_header* headers; /* of the final reply, in order */
    size_t header_count;
    char* body;             /* kept only without on_body */
    size_t body_len;
    int64_t content_length; /* -1 when the reply announced none */
    int error;              /* VESK_NET_OK or a class above */
    char message[256];      /* libcurl's own words on the failure */
} vesk_net_response;

/* A tar.gz writer (gzip at the default level): entries one by one, the compressed bytes handed
 * to write as they are made (nonzero from write fails the call). */
typedef struct vesk_tar_writer vesk_tar_writer;
typedef struct vesk_tar_entry {
    const char* name;
    unsigned mode;     /* st_mode: file type and permission bits */
    int64_t mtime;     /* Unix seconds */
    int64_t size;      /* a regular file's size; 0 otherwise */
    const char* link;  /* a symbolic link's target; NULL otherwise */
} vesk_tar_entry;

typedef struct vesk_net_api {
    uint32_t abi_version;
    const char* (*version)(void); /* libcurl's version text */
    vesk_net_cancel* (*cancel_new)(void);
    void (*cancel_fire)(vesk_net_cancel*);
    void (*cancel_free)(vesk_net_cancel*);
    /* Runs one request to its end on the calling thread; fills *out (free it with
     * response_free, also on failure). Connections are kept in one cache per process. */
    void (*perform)(const vesk_net_request* req, vesk_net_response* out);
    void (*response_free)(vesk_net_response*);
    /* Extracts a tar.gz into dest (an existing empty folder): regular files, folders and links
     * that stay inside dest only; no absolute paths, no "..", no special files, no hard links,
     * at most max_bytes unpacked. 0 on success; otherwise the reason is in err. */
    int (*extract_tar_gz)(const char* archive, const char* dest, uint64_t max_bytes, char* err, size_t err_len);
    /* A new writer; NULL on failure (the reason in err). Owner 0:0 with empty names is written
     * for every entry. */
    vesk_tar_writer* (*tar_new)(int (*write)(void* ctx, const void* data, size_t len), void* ctx, char* err,
                                size_t err_len);
    /* The entry's header; a regular file's content follows through tar_data. 0 on success. */
    int (*tar_add)(vesk_tar_writer* w, const vesk_tar_entry* entry, char* err, size_t err_len);
    int (*tar_data)(vesk_tar_writer* w, const void* data, size_t len, char* err, size_t err_len);
    /* Closes the tar and gzip streams, flushing everything to write. 0 on success. */
    int (*tar_close)(vesk_tar_writer* w, char* err, size_t err_len);
    void (*tar_free)(vesk_tar_writer* w);
} vesk_net_api;

/* The module's one exported symbol. NULL when it does not speak this ABI version. */
typedef const vesk_net_api* (*vesk_net_entry_fn)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif

#endif
