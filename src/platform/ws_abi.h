/* The table of the WebSocket client module libvesk-ws.so (Boost.Beast over OpenSSL), opened with
 * dlopen by the modes that hold a relay connection. The module runs its own event loop on a
 * thread of its own; every call below blocks its caller until its step is done. Only C types
 * cross. Code uses it through platform/websocket.h, never directly. */
#ifndef VESK_WS_ABI_H
#define VESK_WS_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_WS_ABI_VERSION 1
#define VESK_WS_ENTRY "vesk_ws_entry"

/* Kinds of failure. */
enum {
    VESK_WS_OK = 0,
    VESK_WS_HTTP = 1,      /* the server answered the upgrade with another status (status set) */
    VESK_WS_CLOSED = 2,    /* the peer closed the connection (close_code set when it sent one) */
    VESK_WS_ABORTED = 3,   /* abort was called */
    VESK_WS_TIMEOUT = 4,   /* handshake, write, close or idle time-out */
    VESK_WS_TLS = 5,       /* handshake or certificate failure */
    VESK_WS_TOO_LARGE = 6, /* an incoming message passed max_message */
    VESK_WS_BAD_URL = 7,   /* not ws:// or wss://, or no host */
    VESK_WS_OTHER = 8
};

typedef struct vesk_ws_error {
    int kind;
    int status;     /* VESK_WS_HTTP: the reply's status */
    int close_code; /* VESK_WS_CLOSED: the peer's close code, 0 when none */
    char message[256];
} vesk_ws_error;

typedef struct vesk_ws_header {
    const char* name;
    const char* value;
} vesk_ws_header;

typedef struct vesk_ws_options {
    const char* url; /* ws://host[:port]/path?query or wss://… */
    const vesk_ws_header* headers;
    size_t header_count;
    uint64_t max_message;     /* largest incoming message; 0: 1 MiB */
    long handshake_timeout_ms; /* connect, TLS and upgrade together; 0: none */
    long idle_timeout_ms;      /* nothing heard for this long ends the connection (a ping goes out
                                  at half of it); 0: none */
} vesk_ws_options;

typedef struct vesk_ws vesk_ws;

typedef struct vesk_ws_api {
    uint32_t abi_version;
    vesk_ws* (*create)(void);
    /* Connects, with TCP keep-alive; wss checks the server's certificate and name against the
     * system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured). 0 on success. */
    int (*dial)(vesk_ws* c, const vesk_ws_options* o, vesk_ws_error* err);
    /* The next message, malloc'd into *data (free with free_data); *binary tells its kind. */
    int (*read)(vesk_ws* c, char** data, size_t* len, int* binary, vesk_ws_error* err);
    /* One text message; the connection is dropped when it is not out within timeout_ms. One
     * write at a time; a read may run meanwhile. */
    int (*write)(vesk_ws* c, const char* data, size_t len, long timeout_ms, vesk_ws_error* err);
    /* The closing handshake with code and reason; the socket is dropped after timeout_ms. A read
     * in progress ends with VESK_WS_CLOSED. */
    int (*close)(vesk_ws* c, int code, const char* reason, long timeout_ms, vesk_ws_error* err);
    /* From any thread: ends a dial, read or write in progress and fails every later call. */
    void (*abort)(vesk_ws* c);
    /* Only once no call on c is in progress. */
    void (*destroy)(vesk_ws* c);
    void (*free_data)(char* data);
} vesk_ws_api;

/* The module's one exported symbol. NULL when it does not speak this ABI version. */
typedef const vesk_ws_api* (*vesk_ws_entry_fn)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif

#endif
