/* The table of the object-storage module libvesk-s3.so (an S3 client over libcurl, OpenSSL, zlib
 * and pugixml, signing with Signature Version 4), opened with dlopen by the modes that reach buckets.
 * Only C types cross. Code uses it through buckets/s3.h, never directly. */
#ifndef VESK_S3_ABI_H
#define VESK_S3_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESK_S3_ABI_VERSION 1
#define VESK_S3_ENTRY "vesk_s3_entry"

/* Kinds of failure. */
enum {
    VESK_S3_OK = 0,
    VESK_S3_REPLY = 1,     /* the store answered with an error reply (code and message set) */
    VESK_S3_NET = 2,       /* no usable reply: connection, time-out, TLS, a reply that does not parse */
    VESK_S3_CANCELLED = 3, /* the cancel object fired, or a callback asked to stop */
    VESK_S3_SOURCE = 4,    /* the body's reader failed or ended early */
    VESK_S3_OTHER = 5
};

typedef struct vesk_s3_error {
    int kind;
    int status;        /* HTTP status of the reply; 0 when none came */
    char code[64];     /* the store's error code, "NoSuchKey" */
    char message[512];
} vesk_s3_error;

typedef struct vesk_s3_pair {
    const char* name;
    const char* value;
} vesk_s3_pair;

typedef struct vesk_s3_config {
    const char* host; /* host with its port, "127.0.0.1:9000" */
    int secure;       /* https */
    const char* access_key;
    const char* secret_key;
    const char* region;
    uint64_t multipart_above;  /* a put larger than this goes in parts; 0: the default */
    uint64_t part_size;        /* size of one uploaded part; 0: the default */
    uint64_t copy_part_size;   /* size of one part of a compose; 0: the default (5 GiB) */
    long header_timeout_ms;    /* wait for a reply's head after the request went out; 0: 60 s */
    long low_speed_seconds;    /* a listing or download under 1 KiB/s for this long fails; 0: 60 s */
} vesk_s3_config;

typedef struct vesk_s3_object {
    const char* key;
    uint64_t size;
    int64_t modified; /* Unix seconds */
    const char* etag;
} vesk_s3_object;

typedef struct vesk_s3_stat {
    uint64_t size;
    int64_t modified;
    const char* content_type;
    const char* etag;
    const vesk_s3_pair* meta; /* user metadata, names without x-amz-meta- */
    size_t meta_count;
} vesk_s3_stat;

typedef struct vesk_s3_client vesk_s3_client;
typedef struct vesk_s3_cancel vesk_s3_cancel;

/* Input of the bare signer (checked against published vectors). */
typedef struct vesk_s3_sign_input {
    const char* method;
    const char* path;         /* the canonical path as sent (already encoded) */
    const vesk_s3_pair* query; /* decoded names and values */
    size_t query_count;
    const vesk_s3_pair* headers; /* every header to sign, any case */
    size_t header_count;
    const char* payload_hash; /* hex SHA-256 or UNSIGNED-PAYLOAD */
    const char* amz_date;     /* 20130524T000000Z */
    const char* region;
    const char* access_key;
    const char* secret_key;
} vesk_s3_sign_input;

typedef struct vesk_s3_api {
    uint32_t abi_version;
    vesk_s3_cancel* (*cancel_new)(void);
    void (*cancel_fire)(vesk_s3_cancel*);
    void (*cancel_free)(vesk_s3_cancel*);

    vesk_s3_client* (*client_new)(const vesk_s3_config* config);
    void (*client_free)(vesk_s3_client*);

    /* One page of ListObjectsV2. on_prefix and on_object in the store's order; *next (free with
     * str_free) is the continuation token when the page was cut short, else NULL. A page with
     * more than max_keys entries, a key holding a NUL or a cut page without a token is a reply
     * that cannot be read (VESK_S3_NET). */
    int (*list)(vesk_s3_client*, const char* bucket, const char* prefix, const char* delimiter, const char* token,
                int max_keys, void* ctx, void (*on_prefix)(void* ctx, const char* prefix),
                void (*on_object)(void* ctx, const vesk_s3_object* object), char** next, vesk_s3_cancel*,
                vesk_s3_error* err);
    int (*stat)(vesk_s3_client*, const char* bucket, const char* key, void* ctx,
                void (*on_stat)(void* ctx, const vesk_s3_stat* stat), vesk_s3_cancel*, vesk_s3_error* err);
    /* Streams the object's bytes; on_body returning nonzero stops (VESK_S3_CANCELLED). */
    int (*get)(vesk_s3_client*, const char* bucket, const char* key, void* ctx,
               int (*on_body)(void* ctx, const char* data, size_t len), vesk_s3_cancel*, vesk_s3_error* err);
    /* Puts size bytes taken from read (it returns how many it wrote into buf, 0 at the end, -1 on a
     * failure); in parts when size passes multipart_above. headers: Content-Type, x-amz-meta-… */
    int (*put)(vesk_s3_client*, const char* bucket, const char* key, uint64_t size, const vesk_s3_pair* headers,
               size_t header_count, void* ctx, int64_t (*read)(void* ctx, char* buf, size_t cap), vesk_s3_cancel*,
               vesk_s3_error* err);
    /* One server-side copy inside the bucket (metadata carried over). */
    int (*copy)(vesk_s3_client*, const char* bucket, const char* from, const char* to, vesk_s3_cancel*,
                vesk_s3_error* err);
    /* Server-side compose of one source of `size` bytes by part copies, the destination's
     * headers replaced by the given ones. */
    int (*compose)(vesk_s3_client*, const char* bucket, const char* from, const char* to, uint64_t size,
                   const vesk_s3_pair* headers, size_t header_count, vesk_s3_cancel*, vesk_s3_error* err);
    int (*remove)(vesk_s3_client*, const char* bucket, const char* key, vesk_s3_cancel*, vesk_s3_error* err);
    /* DeleteObjects in batches of 1000; on_failed once per key the store did not remove. A batch
     * that fails as a whole reports each of its keys with that failure. */
    int (*remove_many)(vesk_s3_client*, const char* bucket, const char* const* keys, size_t count, void* ctx,
                       void (*on_failed)(void* ctx, const char* key, const vesk_s3_error* why), vesk_s3_cancel*,
                       vesk_s3_error* err);
    /* A presigned GET link valid for `seconds` from `now` (Unix seconds); free with str_free. */
    char* (*presign_get)(vesk_s3_client*, const char* bucket, const char* key, int64_t seconds, int64_t now,
                         vesk_s3_error* err);
    /* The Authorization header's value for the input; free with str_free. */
    char* (*sign)(const vesk_s3_sign_input* in);
    void (*str_free)(char*);
} vesk_s3_api;

typedef const vesk_s3_api* (*vesk_s3_entry_fn)(uint32_t abi_version);

#ifdef __cplusplus
}
#endif

#endif
