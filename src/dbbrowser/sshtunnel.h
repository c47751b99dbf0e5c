/* The table of operations of the SSH module (libvesk-ssh.so, over libssh), exported as
 * `vesk_ssh_ops`. A tunnel is one SSH connection: connect exchanges keys, the caller checks the
 * server's host key, logs in with one method, and forward starts a listener on 127.0.0.1 whose
 * every accepted connection of this user (the client socket's owner) becomes a direct-tcpip
 * channel to the target, all served by one I/O thread until close. Only C types cross, as with sqldriver.h. */
#ifndef VESK_SSHTUNNEL_H
#define VESK_SSHTUNNEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VSSH_ABI 1

enum vssh_status {
    VSSH_OK = 0,
    VSSH_ERROR = -1,
    VSSH_NEED_PASSPHRASE = -2, /* parse_key: the key is encrypted and no passphrase was given */
    VSSH_DENIED = -3,          /* a login the server refused; *err lists what it accepts */
};

/* How the user's known-hosts files list the server. */
enum vssh_known {
    VSSH_KNOWN_NOT_LISTED = 0,
    VSSH_KNOWN_MATCH = 1,
    VSSH_KNOWN_OTHER_KEY = 2,
};

typedef struct vssh_key vssh_key;
typedef struct vssh_tunnel vssh_tunnel;

typedef struct vssh_ops {
    int abi;
    /* A private key in OpenSSH or PEM form; passphrase may be NULL. */
    int (*parse_key)(const char* text, size_t len, const char* passphrase, vssh_key** out, char** err);
    void (*free_key)(vssh_key* key);
    /* TCP and key exchange with host:port (22 when 0) as user, within timeout_ms. known_hosts
     * is the user's known-hosts file (may not exist). */
    int (*connect)(const char* host, int port, const char* user, int timeout_ms, const char* known_hosts,
                   vssh_tunnel** out, char** err);
    /* The server's host key as "SHA256:" and unpadded base64 of its digest. */
    const char* (*fingerprint)(vssh_tunnel* t);
    /* vssh_known; for VSSH_KNOWN_OTHER_KEY *listed is the listed key's fingerprint (or NULL). */
    int (*known)(vssh_tunnel* t, char** listed);
    int (*auth_key)(vssh_tunnel* t, vssh_key* key, char** err);
    int (*auth_agent)(vssh_tunnel* t, char** err);
    int (*auth_password)(vssh_tunnel* t, const char* password, char** err);
    /* Starts forwarding 127.0.0.1:*local_port to host:port as seen from the server. */
    int (*forward)(vssh_tunnel* t, const char* host, int port, int* local_port, char** err);
    /* The last failure of a forwarded connection, or NULL; release with free_text. */
    char* (*last_error)(vssh_tunnel* t);
    /* Stops the thread, closes every forwarded connection and the SSH connection. */
    void (*close)(vssh_tunnel* t);
    void (*free_text)(char* text);
} vssh_ops;

typedef const vssh_ops* (*vssh_ops_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
