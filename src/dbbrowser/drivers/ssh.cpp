// libvesk-ssh.so: SSH tunnels over libssh. After the login the session belongs to one I/O thread
// that accepts on the tunnel's loopback listener, opens a direct-tcpip channel per accepted
// socket and moves bytes both ways, never reading more from one side than the other can take.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dbbrowser/sshtunnel.h"

// Opaque wrapper for a libssh key, handed out through the ops table. parseKey creates it and
// freeKey frees the key and then the wrapper.
struct vssh_key {
    ssh_key key = nullptr;
};

namespace {

// One forwarded connection: an accepted loopback socket and its direct-tcpip channel. Each
// direction holds at most one read at a time, and the matching At offset marks how much of it has
// been written on. A new read in that direction happens only once At equals the buffer size.
struct Pair {
    int sock = -1;
    ssh_channel ch = nullptr;
    // Stays true until ssh_channel_open_forward returns SSH_OK. Until then nothing is read from
    // either side, and closePair frees the channel without closing it.
    bool opening = true;
    std::string toChan, toSock; // bytes read from one side, not yet written to the other
    size_t toChanAt = 0, toSockAt = 0;
    bool sockEOF = false; // the client shut its side
    bool chanEOF = false; // the server side sent EOF
    // eofSent means EOF went to the channel after the last client byte. sockShut means the
    // socket's write side was shut, or the client failed. serve ends the pair once both are set.
    bool eofSent = false;
    bool sockShut = false;
};

} // namespace

// Session and tunnel state. The fields up to wake are filled by doConnect and forward before the
// I/O thread starts. pairs is touched only by that thread. lastError is shared with the caller's
// thread, so errMu guards it.
struct vssh_tunnel {
    ssh_session s = nullptr;
    std::string fingerprint;
    std::string knownHosts;
    std::string hostEntry; // the name known_hosts lists the server under: host, or [host]:port
    std::string targetHost;
    int targetPort = 0;
    // listener and wake stay -1 until forward creates them; closeTunnel closes only those that are
    // at least 0.
    int listener = -1;
    int localPort = 0;
    // An eventfd that closeTunnel writes to, so the thread's poll returns at once instead of after
    // up to 250 ms.
    int wake = -1;
    std::atomic<bool> stop{false};
    std::thread io;
    std::list<Pair> pairs;
    std::mutex errMu;
    std::string lastError;
};

namespace {

// Strings handed out through the ops table are heap copies, released by the caller through
// freeText.
char* dup(const std::string& s) { return strdup(s.c_str()); }

// Overwrites the previous text, so only the latest error is kept.
void setLast(vssh_tunnel* t, std::string msg) {
    std::lock_guard lock(t->errMu);
    t->lastError = std::move(msg);
}

// A channel still opening is only freed, since it was never opened. Resetting ch and sock makes a
// second call a no-op.
void closePair(Pair& p) {
    if (p.ch) {
        if (!p.opening && ssh_channel_is_open(p.ch)) ssh_channel_close(p.ch);
        ssh_channel_free(p.ch);
        p.ch = nullptr;
    }
    if (p.sock >= 0) ::close(p.sock);
    p.sock = -1;
}

// One round of work on a forwarded connection; false when it is over.
bool serve(vssh_tunnel* t, Pair& p, bool& progress) {
    if (p.opening) {
        int rc = ssh_channel_open_forward(p.ch, t->targetHost.c_str(), t->targetPort, "127.0.0.1", t->localPort);
        if (rc == SSH_AGAIN) return true;
        if (rc != SSH_OK) {
            setLast(t, "forwarding to " + t->targetHost + ":" + std::to_string(t->targetPort) + " failed: " +
                           ssh_get_error(t->s));
            return false;
        }
        p.opening = false;
        progress = true;
    }
    char buf[65536];
    // Server to client.
    if (p.toSockAt == p.toSock.size() && !p.chanEOF) {
        // Returns 0 when nothing is buffered, so EOF is checked only when a read brings no data.
        int n = ssh_channel_read_nonblocking(p.ch, buf, sizeof buf, 0);
        if (n == SSH_ERROR) return false;
        if (n > 0) {
            p.toSock.assign(buf, static_cast<size_t>(n));
            p.toSockAt = 0;
            progress = true;
        } else if (ssh_channel_is_eof(p.ch)) {
            p.chanEOF = true;
            progress = true;
        }
    }
    if (p.toSockAt < p.toSock.size()) {
        // MSG_NOSIGNAL turns a write to a departed client into an error instead of SIGPIPE. EAGAIN
        // leaves the rest for a later round, which polls for POLLOUT.
        ssize_t w = ::send(p.sock, p.toSock.data() + p.toSockAt, p.toSock.size() - p.toSockAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (w > 0) {
            p.toSockAt += static_cast<size_t>(w);
            progress = true;
        }
    }
    // Passes the server's EOF on as a half-close, and only after the last buffered byte has been
    // sent, so no data is cut off.
    if (p.chanEOF && p.toSockAt == p.toSock.size() && !p.sockShut) {
        ::shutdown(p.sock, SHUT_WR);
        p.sockShut = true;
    }
    // Client to server, no more than the channel's window takes.
    if (p.toChanAt < p.toChan.size()) {
        // Writes no more than the window the server has granted. With a window of 16384 and 65536
        // bytes pending, 16384 go now and the rest in later rounds.
        uint32_t room = ssh_channel_window_size(p.ch);
        if (room > 0) {
            size_t len = std::min<size_t>(room, p.toChan.size() - p.toChanAt);
            int w = ssh_channel_write(p.ch, p.toChan.data() + p.toChanAt, static_cast<uint32_t>(len));
            if (w == SSH_ERROR) return false;
            if (w > 0) {
                p.toChanAt += static_cast<size_t>(w);
                progress = true;
            }
        }
    }
    // Sends EOF to the server only after every byte read from the client has been written.
    if (p.sockEOF && p.toChanAt == p.toChan.size() && !p.eofSent) {
        ssh_channel_send_eof(p.ch);
        p.eofSent = true;
    }
    // A channel the server closed ends the pair; otherwise it lives until both directions are
    // finished.
    if (ssh_channel_is_closed(p.ch)) return false;
    return !(p.sockShut && p.eofSent);
}

// The owner of the client's end of an accepted loopback connection, read from the kernel's
// socket tables: the entry whose local end is the peer and whose remote end is ours. -1 when
// none is found (the client already gone). A client may use an IPv6 socket with a mapped address.
long peerUid(const sockaddr_in& peer, const sockaddr_in& self) {
    char v4[64], v6[64], rem4[32], rem6[64];
    std::snprintf(v4, sizeof v4, "%08X:%04X", static_cast<unsigned>(peer.sin_addr.s_addr), ntohs(peer.sin_port));
    std::snprintf(rem4, sizeof rem4, "%08X:%04X", static_cast<unsigned>(self.sin_addr.s_addr), ntohs(self.sin_port));
    // An IPv4-mapped address ::ffff:a.b.c.d appears in tcp6 as four 32-bit words printed the same
    // way. The third word holds 0000ffff in network order; htonl yields its native value, which
    // prints as FFFF0000 on little-endian.
    const unsigned mapped = htonl(0xffffu);
    std::snprintf(v6, sizeof v6, "0000000000000000%08X%08X:%04X", mapped, static_cast<unsigned>(peer.sin_addr.s_addr),
                  ntohs(peer.sin_port));
    std::snprintf(rem6, sizeof rem6, "0000000000000000%08X%08X:%04X", mapped,
                  static_cast<unsigned>(self.sin_addr.s_addr), ntohs(self.sin_port));
    struct Table {
        const char* path;
        const char* local;
        const char* remote;
    } tables[] = {{"/proc/net/tcp", v4, rem4}, {"/proc/net/tcp6", v6, rem6}};
    for (const auto& t : tables) {
        // "e" opens with close-on-exec.
        FILE* f = std::fopen(t.path, "re");
        if (!f) continue;
        char* line = nullptr;
        size_t cap = 0;
        long uid = -1;
        while (uid < 0 && getline(&line, &cap, f) > 0) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
            char local[80], remote[80];
            unsigned long owner = 0;
            // Skips sl and takes the two addresses. It then skips st, tx:rx, tr:when and retrnsmt,
            // and takes uid. The header line yields fewer than three fields and is skipped.
            if (std::sscanf(line, "%*s %79s %79s %*s %*s %*s %*s %lu", local, remote, &owner) != 3) continue;
            // The listener's own accepted socket has the mirror entry (local self, remote peer).
            // Requiring both ends to match picks the client's socket, whose uid is the client's
            // user.
            if (std::strcmp(local, t.local) == 0 && std::strcmp(remote, t.remote) == 0) uid = static_cast<long>(owner);
        }
        std::free(line);
        std::fclose(f);
        if (uid >= 0) return uid;
    }
    return -1;
}

// Only this user's processes may use the tunnel: its listener is on loopback, which every
// local user reaches.
bool sameUser(vssh_tunnel* t, int sock, const sockaddr_in& peer) {
    // getsockname on the accepted socket gives the tunnel's end of the connection, the remote
    // address the client's table entry must show.
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len) != 0 || self.sin_family != AF_INET ||
        peer.sin_family != AF_INET)
        return false;
    long uid = peerUid(peer, self);
    // Any uid other than the effective uid, including -1 when no entry was found, is refused, and
    // the refusal is recorded.
    if (uid == static_cast<long>(::geteuid())) return true;
    setLast(t, uid < 0 ? std::string("refused a connection whose owner could not be found")
                       : "refused a connection of another user (uid " + std::to_string(uid) + ")");
    return false;
}

// Each round serves every pair and flushes libssh's output. It then notes channel data libssh
// already holds, polls the wake fd, listener, session socket and client sockets, accepts at most
// one connection, and reads once from each ready client. Runs until stop, a wake event or a poll
// error.
void ioLoop(vssh_tunnel* t) {
    // Non-blocking mode makes channel open, read and write return at once instead of waiting on
    // the server.
    ssh_set_blocking(t->s, 0);
    int sshFd = ssh_get_fd(t->s);
    std::vector<pollfd> fds;
    std::vector<Pair*> order;
    char buf[65536];
    bool progress = true;
    while (!t->stop) {
        // Once the session is lost, every pair is closed in that round, and new connections are
        // closed on accept.
        bool alive = ssh_is_connected(t->s);
        for (auto it = t->pairs.begin(); it != t->pairs.end();) {
            if (!alive || !serve(t, *it, progress)) {
                closePair(*it);
                it = t->pairs.erase(it);
                progress = true;
            } else {
                ++it;
            }
        }
        if (progress) ssh_blocking_flush(t->s, 0);
        bool buffered = false;
        for (auto& p : t->pairs)
            if (!p.opening && p.toSockAt == p.toSock.size() && !p.chanEOF && ssh_channel_poll(p.ch, 0) > 0) buffered = true;

        fds.clear();
        order.clear();
        fds.push_back({t->wake, POLLIN, 0});
        fds.push_back({t->listener, POLLIN, 0});
        // A negative fd is ignored by poll, so a dead session is not watched.
        fds.push_back({alive ? sshFd : -1, POLLIN, 0});
        for (auto& p : t->pairs) {
            short ev = 0;
            // POLLIN only when the last client chunk has fully gone into the channel; this is the
            // back pressure toward the client.
            if (!p.opening && p.toChanAt == p.toChan.size() && !p.sockEOF) ev |= POLLIN;
            if (p.toSockAt < p.toSock.size()) ev |= POLLOUT;
            // Pairs with no events are still added, so order[i] matches fds[3 + i], and POLLHUP or
            // POLLERR on them is still reported.
            fds.push_back({p.sock, ev, 0});
            order.push_back(&p);
        }
        // Waits only when the last round did nothing. The 250 ms cap bounds how long stop and
        // pending forward opens wait to be looked at again.
        int timeout = (progress || buffered) ? 0 : 250;
        progress = false;
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        // Any event on the wake fd ends the loop, not only POLLIN.
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            // Accepts only one connection per round; others stay in the backlog and make poll
            // return again.
            int s = ::accept4(t->listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s >= 0) {
                if (!alive || !sameUser(t, s, peer)) {
                    ::close(s);
                } else {
                    Pair p;
                    p.sock = s;
                    p.ch = ssh_channel_new(t->s);
                    if (!p.ch) {
                        ::close(s);
                    } else {
                        t->pairs.push_back(std::move(p));
                        progress = true;
                    }
                }
            }
        }
        if (fds[2].revents) progress = true; // libssh reads it in the next round
        for (size_t i = 0; i < order.size(); i++) {
            Pair& p = *order[i];
            short re = fds[3 + i].revents;
            // POLLHUP and POLLERR also lead to a recv, so that the EOF or error is seen and
            // recorded.
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                if (p.toChanAt == p.toChan.size() && !p.sockEOF && !p.opening) {
                    ssize_t r = ::recv(p.sock, buf, sizeof buf, MSG_DONTWAIT);
                    if (r > 0) {
                        p.toChan.assign(buf, static_cast<size_t>(r));
                        p.toChanAt = 0;
                    } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        p.sockEOF = true;
                        // Marking sockShut keeps serve from calling shutdown on a failed socket;
                        // the pair ends once EOF has gone to the server.
                        if (r < 0) p.sockShut = true; // the client is gone either way
                    }
                }
                progress = true;
            }
            if (re & POLLOUT) progress = true;
        }
    }
    // Pairs still open when the loop ends are closed here, in the thread that owns them.
    for (auto& p : t->pairs) closePair(p);
    t->pairs.clear();
}

// Called by libssh when the key is encrypted and no passphrase was given. It records that in the
// flag and returns -1 to refuse.
int passphraseAsked(const char*, char*, size_t, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

// The text need not be NUL-terminated, since it is copied with its length. An empty passphrase
// counts as none, so the callback is used and can report that one is needed.
int parseKey(const char* text, size_t len, const char* passphrase, vssh_key** out, char** err) {
    std::string b64(text, len);
    bool asked = false;
    ssh_key key = nullptr;
    bool withPass = passphrase && *passphrase;
    int rc = ssh_pki_import_privkey_base64(b64.c_str(), withPass ? passphrase : nullptr,
                                           withPass ? nullptr : passphraseAsked, &asked, &key);
    if (rc != SSH_OK || !key) {
        if (key) ssh_key_free(key);
        // The key is encrypted and no passphrase was given, so the caller can ask for one instead
        // of showing an error.
        if (asked) return VSSH_NEED_PASSPHRASE;
        *err = dup(withPass ? "the passphrase is wrong, or the text is not a private key"
                            : "not a private key in OpenSSH or PEM form");
        return VSSH_ERROR;
    }
    *out = new vssh_key{key};
    return VSSH_OK;
}

void freeKey(vssh_key* k) {
    if (!k) return;
    ssh_key_free(k->key);
    delete k;
}

// Returns the SHA256 fingerprint text, or "" when hashing fails, which doConnect treats as an
// unreadable host key.
std::string keyFingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0) return "";
    char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    std::string out = fp ? fp : "";
    ssh_string_free_char(fp);
    ssh_clean_pubkey_hash(&hash);
    return out;
}

// Connects and reads the host key fingerprint, but neither checks the host nor logs in; known and
// the auth functions follow. On failure everything is freed and *err is set.
int doConnect(const char* host, int port, const char* user, int timeoutMs, const char* knownHosts, vssh_tunnel** out,
              char** err) {
    auto* t = new vssh_tunnel;
    t->s = ssh_new();
    if (!t->s) {
        delete t;
        *err = dup("out of memory");
        return VSSH_ERROR;
    }
    unsigned int p = port > 0 ? static_cast<unsigned>(port) : 22;
    // Milliseconds become whole seconds, rounded up: 1500 gives 2, and 0 or a negative value gives
    // 10.
    long timeout = timeoutMs > 0 ? (timeoutMs + 999) / 1000 : 10;
    int no = 0;
    ssh_options_set(t->s, SSH_OPTIONS_PROCESS_CONFIG, &no); // ~/.ssh/config plays no part
    ssh_options_set(t->s, SSH_OPTIONS_HOST, host);
    ssh_options_set(t->s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(t->s, SSH_OPTIONS_USER, user);
    ssh_options_set(t->s, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(t->s, SSH_OPTIONS_KNOWNHOSTS, knownHosts);
    if (ssh_connect(t->s) != SSH_OK) {
        std::string msg = std::string("connect to ") + host + ":" + std::to_string(p) + ": " + ssh_get_error(t->s);
        ssh_free(t->s);
        delete t;
        *err = dup(msg);
        return VSSH_ERROR;
    }
    t->knownHosts = knownHosts ? knownHosts : "";
    // Port 22 gives the bare host; port 2222 gives "[host]:2222", matching how known_hosts lists
    // non-default ports.
    t->hostEntry = p == 22 ? std::string(host) : "[" + std::string(host) + "]:" + std::to_string(p);
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(t->s, &key) == SSH_OK) {
        t->fingerprint = keyFingerprint(key);
        ssh_key_free(key);
    }
    if (t->fingerprint.empty()) {
        ssh_disconnect(t->s);
        ssh_free(t->s);
        delete t;
        *err = dup("the server's host key could not be read");
        return VSSH_ERROR;
    }
    *out = t;
    return VSSH_OK;
}

const char* fingerprint(vssh_tunnel* t) { return t->fingerprint.c_str(); }

// The fingerprint of a key the known-hosts file lists for the server other than its own.
std::string listedOther(vssh_tunnel* t) {
    FILE* f = std::fopen(t->knownHosts.c_str(), "re");
    if (!f) return "";
    ssh_key own = nullptr;
    if (ssh_get_server_publickey(t->s, &own) != SSH_OK) own = nullptr;
    std::string out;
    char* line = nullptr;
    size_t cap = 0;
    // Stops at the first entry whose key differs from the server's own, or whose key it cannot
    // compare because the own key was not read.
    while (out.empty() && getline(&line, &cap, f) > 0) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (l.empty() || l[0] == '#') continue;
        struct ssh_knownhosts_entry* e = nullptr;
        if (ssh_known_hosts_parse_line(t->hostEntry.c_str(), l.c_str(), &e) == SSH_OK && e && e->publickey &&
            (!own || ssh_key_cmp(e->publickey, own, SSH_KEY_CMP_PUBLIC) != 0))
            out = keyFingerprint(e->publickey);
        if (e) ssh_knownhosts_entry_free(e);
    }
    std::free(line);
    std::fclose(f);
    if (own) ssh_key_free(own);
    return out;
}

// ssh_session_is_known_server states other than OK, CHANGED and OTHER, errors included, count as
// not listed. *listed is set only for another key, and only when that key's fingerprint was found;
// the caller frees it with freeText.
int known(vssh_tunnel* t, char** listed) {
    *listed = nullptr;
    enum ssh_known_hosts_e st = ssh_session_is_known_server(t->s);
    if (st == SSH_KNOWN_HOSTS_OK) return VSSH_KNOWN_MATCH;
    if (st != SSH_KNOWN_HOSTS_CHANGED && st != SSH_KNOWN_HOSTS_OTHER) return VSSH_KNOWN_NOT_LISTED;
    std::string fp = listedOther(t);
    if (!fp.empty()) *listed = dup(fp);
    return VSSH_KNOWN_OTHER_KEY;
}

// The login methods the server accepts, for the message of a refusal.
std::string accepted(vssh_tunnel* t) {
    // Reads the method mask the server sent with its last refusal, so it is meaningful only after
    // an attempt.
    int m = ssh_userauth_list(t->s, nullptr);
    std::string out;
    auto add = [&](int bit, const char* name) {
        if (!(m & bit)) return;
        if (!out.empty()) out += ", ";
        out += name;
    };
    add(SSH_AUTH_METHOD_PUBLICKEY, "publickey");
    add(SSH_AUTH_METHOD_PASSWORD, "password");
    add(SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive");
    add(SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic");
    add(SSH_AUTH_METHOD_HOSTBASED, "hostbased");
    return out.empty() ? "the server named no method" : "the server accepts " + out;
}

int authResult(vssh_tunnel* t, int rc, char** err) {
    if (rc == SSH_AUTH_SUCCESS) return VSSH_OK;
    // Partial success counts as a refusal, since no second factor is attempted.
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
        *err = dup(accepted(t));
        return VSSH_DENIED;
    }
    *err = dup(ssh_get_error(t->s));
    return VSSH_ERROR;
}

// Asks the server for its methods first; a server may also let the user in with none.
bool noneSucceeded(vssh_tunnel* t) { return ssh_userauth_none(t->s, nullptr) == SSH_AUTH_SUCCESS; }

// Tries none first and uses the key only when that is refused.
int authKey(vssh_tunnel* t, vssh_key* k, char** err) {
    if (noneSucceeded(t)) return VSSH_OK;
    return authResult(t, ssh_userauth_publickey(t->s, nullptr, k->key), err);
}

int authAgent(vssh_tunnel* t, char** err) {
    if (noneSucceeded(t)) return VSSH_OK;
    return authResult(t, ssh_userauth_agent(t->s, nullptr), err);
}

int authPassword(vssh_tunnel* t, const char* password, char** err) {
    if (noneSucceeded(t)) return VSSH_OK;
    int methods = ssh_userauth_list(t->s, nullptr);
    // Uses the password method when the server lists it, and also when it lists neither password
    // nor keyboard-interactive.
    if ((methods & SSH_AUTH_METHOD_PASSWORD) || !(methods & SSH_AUTH_METHOD_INTERACTIVE))
        return authResult(t, ssh_userauth_password(t->s, nullptr, password), err);
    // Servers that ask for the password through keyboard-interactive prompts get it there.
    int rc = ssh_userauth_kbdint(t->s, nullptr, nullptr);
    // Answers every prompt with the password, for as long as the server keeps sending prompts.
    while (rc == SSH_AUTH_INFO) {
        int prompts = ssh_userauth_kbdint_getnprompts(t->s);
        for (int i = 0; i < prompts; i++) ssh_userauth_kbdint_setanswer(t->s, static_cast<unsigned>(i), password);
        rc = ssh_userauth_kbdint(t->s, nullptr, nullptr);
    }
    return authResult(t, rc, err);
}

// Binding to port 0 lets the kernel choose a free loopback port, read back with getsockname. It
// starts the I/O thread, so it is called once, after login.
int forward(vssh_tunnel* t, const char* host, int port, int* localPort, char** err) {
    t->targetHost = host;
    t->targetPort = port;
    t->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (t->listener < 0 || ::bind(t->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(t->listener, 16) != 0 || ::getsockname(t->listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
        *err = dup(std::string("tunnel listener: ") + std::strerror(errno));
        return VSSH_ERROR;
    }
    t->localPort = ntohs(a.sin_port);
    t->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (t->wake < 0) {
        *err = dup(std::string("tunnel: ") + std::strerror(errno));
        return VSSH_ERROR;
    }
    // The thread starts only after every field it reads is set; from then on the session belongs
    // to it.
    t->io = std::thread(ioLoop, t);
    *localPort = t->localPort;
    return VSSH_OK;
}

// Returns a copy the caller frees with freeText, or null when no error was recorded.
char* lastError(vssh_tunnel* t) {
    std::lock_guard lock(t->errMu);
    return t->lastError.empty() ? nullptr : dup(t->lastError);
}

// Stops and joins the thread before closing the fds and freeing the session, since the thread uses
// them until it exits.
void closeTunnel(vssh_tunnel* t) {
    if (!t) return;
    t->stop = true;
    if (t->wake >= 0) {
        uint64_t one = 1;
        (void)!::write(t->wake, &one, sizeof one);
    }
    if (t->io.joinable()) t->io.join();
    if (t->listener >= 0) ::close(t->listener);
    if (t->wake >= 0) ::close(t->wake);
    ssh_disconnect(t->s);
    ssh_free(t->s);
    delete t;
}

void freeText(char* s) { free(s); }

// Positional initialiser, so the entries follow the member order of vssh_ops.
const vssh_ops kOps = {
    VSSH_ABI, parseKey,     freeKey, doConnect,   fingerprint, known,    authKey,
    authAgent, authPassword, forward, lastError,  closeTunnel, freeText,
};

} // namespace

// The only exported symbol; it returns the static table, which lives as long as the library is
// loaded.
extern "C" __attribute__((visibility("default"))) const vssh_ops* vesk_ssh_ops(void) { return &kOps; }
