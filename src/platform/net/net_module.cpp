// libvesk-net.so: HTTP over libcurl and tar.gz extraction over libarchive, behind the C table of
// platform/net_abi.h. Nothing of the core is linked in; only C types leave this file.
#include "platform/net_abi.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The caller's cancel handle. cancelFire adds to the eventfd counter and nothing here ever reads
// it back, so once fired it stays readable for the rest of the handle's life. perform checks it
// before starting and also hands it to curl_multi_poll, so a firing wakes the wait at once.
struct vesk_net_cancel {
    int fd = -1; // an eventfd, readable once fired
};

namespace {

// ---- one connection, DNS and TLS-session cache per process ----

std::mutex gLocks[CURL_LOCK_DATA_LAST];
// Set up once by init. Every easy handle made in perform attaches to it, so connections, DNS
// answers and TLS sessions carry over from one request to the next. It stays null if
// curl_share_init failed, and transfers then run unshared.
CURLSH* gShare = nullptr;

// libcurl calls this around each use of shared data. There is one mutex per kind of data, indexed
// by curl_lock_data, so DNS users and connection users do not block each other. The access mode is
// ignored, so readers also take the mutex exclusively.
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { gLocks[data].lock(); }
void shareUnlock(CURL*, curl_lock_data data, void*) { gLocks[data].unlock(); }

// Runs the global setup exactly once per process under call_once, so several threads may call
// perform together. The result is cached, so a failed curl_global_init is never retried. A failed
// share handle still counts as ready.
bool init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        gShare = curl_share_init();
        if (gShare) {
            curl_share_setopt(gShare, CURLSHOPT_LOCKFUNC, shareLock);
            curl_share_setopt(gShare, CURLSHOPT_UNLOCKFUNC, shareUnlock);
            curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(gShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        }
        ok = true;
    });
    return ok;
}

// Makes a malloc copy that crosses the C boundary, so responseFree can release it with free.
// Returns null when allocation fails. An embedded NUL is copied, but a C reader stops at it.
char* dupString(std::string_view s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

// Copies into the response's inline message array, truncating to fit and always terminating. With
// an array of N bytes, at most N-1 characters of a long libcurl error are kept.
void setMessage(vesk_net_response* out, std::string_view text) {
    size_t n = std::min(text.size(), sizeof out->message - 1);
    std::memcpy(out->message, text.data(), n);
    out->message[n] = '\0';
}

// ---- one transfer ----

struct Transfer {
    // Borrowed from the caller for the length of perform. The callbacks reach the caller's ctx and
    // handlers through it.
    const vesk_net_request* req = nullptr;
    CURL* easy = nullptr;
    // The code of the latest status line seen. onHeader resets it at every new "HTTP/" line, so
    // after 1xx replies and followed redirects it holds the final reply's code.
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set before on_head runs, so the head is handed over at most once. deliverHead is reached
    // from onHeader, from onWrite and from the end of perform.
    bool headDelivered = false;
    // Set when on_head or on_body returned nonzero. The callback then returns 0, which makes
    // libcurl fail the transfer with a write error, and perform reports that as cancellation
    // instead.
    bool stoppedByCaller = false;
    bool tooLarge = false;
    bool redirected = false; // the final reply is a 3xx
    // Body bytes counted across write callbacks and compared with max_body. Because
    // CURLOPT_ACCEPT_ENCODING is set, libcurl decodes before calling onWrite, so these are decoded
    // bytes.
    uint64_t received = 0;
    // Filled only when the request has no on_body callback. perform copies it into the response at
    // the end.
    std::string body;
    // Refreshed by onHeader and onWrite. It starts at construction, so the idle limit in perform
    // also covers the wait for the first byte.
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
    int socketErrno = 0; // why the last socket could not be made

    // False when the reply in hand is a redirect that libcurl is about to follow.
    bool isFollowedRedirect() const {
        // Only a 3xx with follow_redirects on can be followed. For example, a 302 with "Location:
        // /next" is passed over silently. A 302 without Location falls through to the redirect
        // failure in onHeader.
        if (!req->follow_redirects || status < 300 || status > 399) return false;
        // libcurl follows a 3xx that names where to go; under the multi interface its redirect
        // address is not known yet while the head is read, so look for the Location line.
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), "Location") == 0 && !h.second.empty()) return true;
        return false;
    }

    // Builds a temporary array of C views into the header strings; those views are valid only
    // during on_head. Returns false only when on_head asked to stop. Both callbacks that call it
    // then return 0 so that libcurl aborts.
    bool deliverHead() {
        if (headDelivered) return true;
        headDelivered = true;
        if (!req->on_head) return true;
        std::vector<vesk_net_header> hs;
        hs.reserve(headers.size());
        for (const auto& [k, v] : headers) hs.push_back({k.c_str(), v.c_str()});
        if (req->on_head(req->ctx, status, reason.c_str(), hs.data(), hs.size()) != 0) {
            stoppedByCaller = true;
            return false;
        }
        return true;
    }
};

// libcurl calls this once per header line. That includes the status lines of interim replies and
// followed redirects, and the blank line that ends each head. Any return other than size*n aborts
// the transfer, and returning 0 is how a refused redirect or a caller's stop is made.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->lastByte = std::chrono::steady_clock::now();
    // The line still carries its CR LF; the loop below trims it.
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Parses the status line. "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found".
    // "HTTP/2 200" has no second space, so its reason stays empty.
    if (line.starts_with("HTTP/")) {
        // A new reply (after a 1xx or a redirect): its head replaces the last one's.
        t->headers.clear();
        t->reason.clear();
        t->status = 0;
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            size_t sp2 = rest.find(' ');
            std::string code(rest.substr(0, sp2));
            // atoi gives 0 for a code that is not numeric. The blank-line branch then treats the
            // reply like an interim one (status < 200) and skips it.
            t->status = std::atoi(code.c_str());
            if (sp2 != std::string_view::npos) t->reason = std::string(rest.substr(sp2 + 1));
        }
        return size * n;
    }
    if (line.empty()) {
        // The end of a head: hand it over now, so that a reply whose body is slow to come (or
        // never comes) is seen at once. Interim replies and followed redirects are not handed over;
        // any other 3xx is a failure, never a reply (its body is not what was asked for).
        if (t->status < 200 || t->isFollowedRedirect()) return size * n;
        // This is a 3xx that will not be followed. Setting redirected makes perform report
        // VESK_NET_REDIRECT, and returning 0 stops libcurl before the body is read.
        if (t->status >= 300 && t->status <= 399) {
            t->redirected = true;
            return 0;
        }
        if (!t->deliverHead()) return 0;
        return size * n;
    }
    // A line with no colon, or one that starts with a colon, is dropped rather than stored. Names
    // keep their case and are not trimmed; values are trimmed of spaces and tabs at both ends.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names, such as several Set-Cookie lines, stay as separate entries in arrival order.
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return size * n;
}

// Receives body chunks. A followed redirect's body is swallowed but still counts as activity for
// the idle timer. deliverHead returns at once when the head was already handed over at its blank
// line.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->lastByte = std::chrono::steady_clock::now();
    if (t->isFollowedRedirect()) return len;
    if (!t->deliverHead()) return 0;
    t->received += len;
    // A max_body of 0 means no limit. With max_body 1000 and chunks of 600 and 500, the second
    // chunk makes received 1100, so tooLarge is set and that chunk is not passed on. The caller
    // has then seen 600 bytes.
    if (t->req->max_body && t->received > t->req->max_body) {
        t->tooLarge = true;
        return 0;
    }
    if (t->req->on_body) {
        if (t->req->on_body(t->req->ctx, data, len) != 0) {
            t->stoppedByCaller = true;
            return 0;
        }
    } else {
        t->body.append(data, len);
    }
    return len;
}

// Creates each socket libcurl connects with, adding SOCK_CLOEXEC so exec'd children do not inherit
// it. On failure it records errno, so perform can tell running out of descriptors apart from other
// connect errors.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(user);
    curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (s == CURL_SOCKET_BAD) t->socketErrno = errno;
    return s;
}

// EMFILE is the per-process limit and ENFILE the system-wide one.
bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

// Whether this process can open a descriptor now; a failure that came with none free was most
// likely caused by that (a resolver or a socket pair inside libcurl), whatever libcurl calls it.
bool descriptorsExhausted() {
    // A probe: open and close one eventfd. It answers true only when that open fails for lack of
    // descriptors.
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return outOfDescriptors(errno);
}

void setNoDescriptors(vesk_net_response* out) {
    out->error = VESK_NET_NO_DESCRIPTORS;
    setMessage(out, "too many open files: the process has no file descriptor left");
}

// What the peer of a watched socket did: hung up, sent data, or nothing yet.
enum class peerState { quiet, sent, gone };

// The one-byte MSG_PEEK leaves the data in place for whoever reads the socket later. recv
// returning 0 is an orderly shutdown. Any error other than would-block or an interrupt counts as
// gone.
peerState peek(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return peerState::sent;
    if (n == 0) return peerState::gone;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? peerState::quiet : peerState::gone;
}

// A zero-timeout check used once the peer has sent data and plain readability no longer says
// anything. poll always reports POLLHUP, POLLERR and POLLNVAL, so a closed or invalid fd also
// counts as hung up.
bool hungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// Maps libcurl results to the ABI's error classes. Send and receive errors and an empty reply are
// grouped with refused connections. Anything unlisted, such as CURLE_TOO_MANY_REDIRECTS, becomes
// VESK_NET_OTHER.
int classOf(CURLcode code) {
    switch (code) {
    case CURLE_OK: return VESK_NET_OK;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return VESK_NET_DNS;
    case CURLE_COULDNT_CONNECT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return VESK_NET_REFUSED;
    case CURLE_OPERATION_TIMEDOUT: return VESK_NET_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return VESK_NET_TLS;
    case CURLE_FILESIZE_EXCEEDED: return VESK_NET_TOO_LARGE;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return VESK_NET_BAD_URL;
    default: return VESK_NET_OTHER;
    }
}

// A zero-timeout check that does not consume the counter, so once fired every later check returns
// true.
bool cancelFired(const vesk_net_cancel* c) {
    if (!c || c->fd < 0) return false;
    pollfd p{c->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Pulls upload bytes from the caller. A negative count aborts the transfer, and 0 tells libcurl
// the data has ended.
size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    long got = t->req->on_read(t->req->ctx, buf, size * n);
    if (got < 0) return CURL_READFUNC_ABORT;
    return static_cast<size_t>(got);
}

// Runs one request to completion on the calling thread through a private multi handle, so it can
// wait on the cancel eventfd and the watched fd alongside libcurl's own sockets. out is zeroed
// first and filled on every path. Anything allocated into it, even on failure, is released by
// responseFree.
void perform(const vesk_net_request* req, vesk_net_response* out) {
    std::memset(out, 0, sizeof *out);
    // -1 stands for an unknown length.
    out->content_length = -1;
    if (!init()) {
        out->error = VESK_NET_OTHER;
        setMessage(out, "libcurl did not initialise");
        return;
    }
    // A handle fired before the call gives a cancelled result without touching the network.
    if (cancelFired(req->cancel)) {
        out->error = VESK_NET_CANCELLED;
        setMessage(out, "cancelled");
        return;
    }
    Transfer t;
    t.req = req;
    t.easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!t.easy || !multi) {
        if (t.easy) curl_easy_cleanup(t.easy);
        if (multi) curl_multi_cleanup(multi);
        // A null handle is blamed on descriptors only when the probe confirms none are free.
        // Otherwise it is reported as out of memory.
        if (descriptorsExhausted()) return setNoDescriptors(out);
        out->error = VESK_NET_OTHER;
        setMessage(out, "out of memory");
        return;
    }
    CURL* e = t.easy;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string_view url(req->url ? req->url : "");
    bool plain = url.size() >= 7 && strncasecmp(url.data(), "http://", 7) == 0;
    curl_easy_setopt(e, CURLOPT_URL, req->url ? req->url : "");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, plain ? "http,https" : "https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // Turns off libcurl's signal-based timeouts, since several threads may run transfers at once.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, ""); // whatever libcurl can decode
    if (gShare) curl_easy_setopt(e, CURLOPT_SHARE, gShare);
    // A null or empty method means GET. HEAD is sent with NOBODY, so libcurl expects no body. Any
    // other method is sent as a custom verb.
    std::string method = req->method && *req->method ? req->method : "GET";
    if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An in-memory body is sent with an explicit length, so it may contain NULs. libcurl does not
    // copy POSTFIELDS, so the buffer must stay valid until perform returns.
    if (req->body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->body_len));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req->body);
    } else if (req->on_read) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->read_len));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* headers = nullptr;
    bool hasExpect = false;
    // Caller headers are sent as "Name: value". If the caller set Expect, it is kept; otherwise an
    // empty Expect header is added below.
    for (size_t i = 0; i < req->header_count; i++) {
        std::string line = std::string(req->headers[i].name) + ": " + req->headers[i].value;
        if (strcasecmp(req->headers[i].name, "Expect") == 0) hasExpect = true;
        headers = curl_slist_append(headers, line.c_str());
    }
    if (!hasExpect) headers = curl_slist_append(headers, "Expect:"); // no 100-continue round trip
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // A zero or negative timeout leaves libcurl's default in place.
    if (req->connect_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, req->connect_timeout_ms);
    if (req->timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, req->timeout_ms);
    // Aborts when the rate stays below low_speed_bytes per second for low_speed_secs seconds. With
    // 1000 and 30, a transfer averaging under 1000 B/s for 30 s stops, and classOf reports it as a
    // timeout.
    if (req->low_speed_bytes > 0 && req->low_speed_secs > 0) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req->low_speed_bytes);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, req->low_speed_secs);
    }
    // Lets libcurl refuse a reply up front when its declared length exceeds max_body. onWrite's
    // count covers replies that declare no length.
    if (req->max_body) curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req->max_body));
    if (req->follow_redirects) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        // At most five redirects. A sixth ends in CURLE_TOO_MANY_REDIRECTS, which classOf turns
        // into VESK_NET_OTHER.
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Routes socket creation through openSocket so a failure's errno is kept in t.
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Vesk");

    curl_multi_add_handle(multi, e);
    CURLcode result = CURLE_OK;
    bool cancelled = false, idle = false, peerGone = false;
    // The watched peer is polled for readability; once it has sent something (a pipelined
    // request), only for a hang-up, so that its waiting data does not wake every poll.
    bool watchReadable = req->watch_fd >= 0;
    // An idle_timeout_ms of 0 or less turns idle detection off. When on, it is measured from
    // t.lastByte.
    const auto idleLimit = std::chrono::milliseconds(req->idle_timeout_ms);
    // Each round runs libcurl, collects finished results, then waits on libcurl's sockets plus the
    // cancel and watched fds. After each wake it checks, in order, cancellation, the peer and
    // idleness.
    for (;;) {
        int running = 0;
        // A failure of the multi handle ends the loop. It is reported with an out-of-memory code,
        // which classOf maps to VESK_NET_OTHER.
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_OUT_OF_MEMORY;
            break;
        }
        int left = 0;
        bool done = false;
        // All pending messages are drained. With a single easy handle, a DONE message carries this
        // transfer's result.
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        curl_waitfd extra[2];
        unsigned nextra = 0;
        int cancelSlot = -1, watchSlot = -1;
        if (req->cancel && req->cancel->fd >= 0) {
            cancelSlot = static_cast<int>(nextra);
            extra[nextra++] = {req->cancel->fd, CURL_WAIT_POLLIN, 0};
        }
        if (watchReadable) {
            watchSlot = static_cast<int>(nextra);
            extra[nextra++] = {req->watch_fd, CURL_WAIT_POLLIN, 0};
        }
        // The wait is capped at one second so the loop comes round. With an idle limit it shrinks
        // to the time left: for a limit of 5000 ms and a last byte 4300 ms ago, it waits 700 ms.
        // Once the limit has passed it waits 0, and the check below fires.
        int waitMs = 1000;
        if (req->idle_timeout_ms > 0) {
            auto left = idleLimit - (std::chrono::steady_clock::now() - t.lastByte);
            long ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            waitMs = static_cast<int>(std::clamp(ms, 0L, 1000L));
        }
        curl_multi_poll(multi, extra, nextra, waitMs, nullptr);
        // Cancellation is checked before the peer and idleness, so a fired cancel wins over both.
        if (cancelSlot >= 0 && (extra[cancelSlot].revents & CURL_WAIT_POLLIN)) {
            cancelled = true;
            break;
        }
        if (watchSlot >= 0 && (extra[watchSlot].revents & CURL_WAIT_POLLIN)) {
            peerState ps = peek(req->watch_fd);
            if (ps == peerState::gone) {
                peerGone = true;
                break;
            }
            // Once the peer has sent data, its readability is no longer watched. From then on only
            // hungUp is checked, each round.
            if (ps == peerState::sent) watchReadable = false;
        }
        if (req->watch_fd >= 0 && !watchReadable && hungUp(req->watch_fd)) {
            peerGone = true;
            break;
        }
        if (req->idle_timeout_ms > 0 && std::chrono::steady_clock::now() - t.lastByte >= idleLimit) {
            idle = true;
            break;
        }
    }
    // Stays -1 when the reply declared no length.
    curl_off_t length = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // This is the last chance to hand over a head the callbacks did not. It requires a parsed
    // status line, no cancellation, no libcurl error and no refused redirect. on_head's answer is
    // ignored here.
    if (!cancelled && result == CURLE_OK && !t.headDelivered && t.status > 0 && !t.redirected) t.deliverHead();

    // Status and headers are those of the last reply seen, even on failure. An unfollowed 302
    // leaves status 302 and its headers, alongside VESK_NET_REDIRECT.
    out->status = t.status;
    out->content_length = length >= 0 ? static_cast<int64_t>(length) : -1;
    out->reason = dupString(t.reason);
    if (!t.headers.empty()) {
        // If allocation fails, headers stays null and header_count 0, with no error set.
        out->headers = static_cast<vesk_net_header*>(std::calloc(t.headers.size(), sizeof(vesk_net_header)));
        if (out->headers) {
            out->header_count = t.headers.size();
            for (size_t i = 0; i < t.headers.size(); i++) {
                out->headers[i].name = dupString(t.headers[i].first);
                out->headers[i].value = dupString(t.headers[i].second);
            }
        }
    }
    // Only a buffered body is copied. When on_body streamed it, out->body stays null.
    if (!t.body.empty()) {
        out->body = static_cast<char*>(std::malloc(t.body.size()));
        if (out->body) {
            std::memcpy(out->body, t.body.data(), t.body.size());
            out->body_len = t.body.size();
        }
    }
    // Errors are chosen in this order: peer gone, idle, cancelled, redirect, too large, no
    // descriptors, then libcurl's class. A caller's stop shows up in libcurl as a write error but
    // is reported as cancelled. Any libcurl failure while the cancel handle has fired also counts
    // as cancellation.
    if (peerGone) {
        out->error = VESK_NET_WATCH_CLOSED;
        setMessage(out, "the other side hung up");
    } else if (idle) {
        out->error = VESK_NET_TIMEOUT;
        std::string why = "nothing arrived for " + std::to_string(req->idle_timeout_ms) + " ms";
        setMessage(out, why);
    } else if (cancelled || t.stoppedByCaller || (result != CURLE_OK && cancelFired(req->cancel))) {
        out->error = VESK_NET_CANCELLED;
        setMessage(out, "cancelled");
    } else if (t.redirected) {
        out->error = VESK_NET_REDIRECT;
        setMessage(out, "redirect");
    } else if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        out->error = VESK_NET_TOO_LARGE;
        setMessage(out, "the reply is larger than allowed");
    } else if (result != CURLE_OK && (outOfDescriptors(t.socketErrno) || descriptorsExhausted())) {
        setNoDescriptors(out);
    } else if (result != CURLE_OK) {
        out->error = classOf(result);
        setMessage(out, errbuf[0] ? errbuf : curl_easy_strerror(result));
    }
    // The easy handle is removed from the multi handle before either is cleaned up. The header
    // list is freed last because the easy handle referred to it.
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
}

// Frees everything perform allocated and nulls the pointers and counts, so a second call does
// nothing. status and the inline message are left as they are.
void responseFree(vesk_net_response* r) {
    if (!r) return;
    std::free(r->reason);
    for (size_t i = 0; i < r->header_count; i++) {
        std::free(const_cast<char*>(r->headers[i].name));
        std::free(const_cast<char*>(r->headers[i].value));
    }
    std::free(r->headers);
    std::free(r->body);
    r->reason = nullptr;
    r->headers = nullptr;
    r->header_count = 0;
    r->body = nullptr;
    r->body_len = 0;
}

// If eventfd fails, the handle is still returned with fd -1. Firing it then does nothing, and
// checks never see it fired.
vesk_net_cancel* cancelNew() {
    auto* c = new (std::nothrow) vesk_net_cancel;
    if (!c) return nullptr;
    c->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return c;
}

// Adds 1 to the eventfd counter. The write's result is ignored; a failed write leaves the handle
// unfired.
void cancelFire(vesk_net_cancel* c) {
    if (!c || c->fd < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(c->fd, &one, sizeof one);
    (void)n;
}

// perform reads req->cancel->fd, so this must not run while a transfer still uses the handle.
void cancelFree(vesk_net_cancel* c) {
    if (!c) return;
    if (c->fd >= 0) ::close(c->fd);
    delete c;
}

// Returns libcurl's own version text, which libcurl owns.
const char* curlVersion() { return curl_version(); }

// ---- tar.gz extraction ----

void setErr(char* err, size_t len, const std::string& text) {
    // Does nothing when err is null or errLen is 0; otherwise it truncates to fit and terminates.
    if (!err || !len) return;
    size_t n = std::min(text.size(), len - 1);
    std::memcpy(err, text.data(), n);
    err[n] = '\0';
}

// The entry's path made relative and checked: "" for the top folder itself, nullopt when unsafe.
bool cleanEntryPath(std::string_view path, std::string& out) {
    // Splits on '/' and rebuilds the path without empty and "." parts. It refuses absolute paths
    // and any "..", even one that stays inside. "./pkg//bin/./x" becomes "pkg/bin/x", "./" becomes
    // "" (the top folder), and "a/../b" is refused.
    out.clear();
    if (path.empty() || path.front() == '/') return false;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part == "..") return false;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        i = j + 1;
    }
    return true;
}

// Whether a link at entry path `at` pointing to `target` stays inside the top folder.
bool linkStaysInside(const std::string& at, std::string_view target) {
    // A lexical check that ignores other links. depth starts at the number of folders holding the
    // link; each ".." goes up one and each name goes down one, and dropping below 0 is outside. At
    // "a/b/l" (depth 2), "../../x" reaches 0 and is allowed, while "../../../x" reaches -1 and is
    // refused.
    if (target.empty() || target.front() == '/') return false;
    int depth = 0;
    for (char c : at)
        if (c == '/') depth++; // folders above the link's own name
    size_t i = 0;
    while (i <= target.size()) {
        size_t j = target.find('/', i);
        if (j == std::string_view::npos) j = target.size();
        std::string_view part = target.substr(i, j - i);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            depth++;
        }
        i = j + 1;
    }
    return true;
}

// The links unpacked so far: entry path -> target.
using LinkMap = std::map<std::string, std::string, std::less<>>;

enum class LinkEnd { inside, outside, loop };

// Where the link at `at` leads, following the links of `links` that its target passes through,
// as the system would once they are on disk: a link to "lib/up/.." is outside when "lib/up"
// is itself a link to "..".
LinkEnd resolveLink(const std::string& at, std::string_view target, const LinkMap& links) {
    // path holds the folders around the link: "a/b/l" gives [a, b].
    std::vector<std::string> path; // the folders reached, from the top folder
    for (size_t i = 0, j; (j = at.find('/', i)) != std::string::npos; i = j + 1) path.emplace_back(at.substr(i, j - i));
    std::vector<std::string> todo; // parts still to walk, the next one last
    auto push = [&todo](std::string_view t) {
        std::vector<std::string> parts;
        for (size_t i = 0; i <= t.size();) {
            size_t j = t.find('/', i);
            if (j == std::string_view::npos) j = t.size();
            parts.emplace_back(t.substr(i, j - i));
            i = j + 1;
        }
        // The parts are reversed so that pop_back takes the first part next.
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    if (target.empty() || target.front() == '/') return LinkEnd::outside;
    push(target);
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the top folder leaves the archive.
            if (path.empty()) return LinkEnd::outside;
            path.pop_back();
            continue;
        }
        path.push_back(std::move(part));
        std::string here;
        // here joins path, so [lib, up] becomes "lib/up" for the lookup.
        for (const auto& p : path) here += (here.empty() ? "" : "/") + p;
        auto link = links.find(here);
        if (link == links.end()) continue;
        // The same bound on links in one walk as the kernel's.
        if (++hops > 40) return LinkEnd::loop;
        // The link's own name is replaced by its target, walked from the link's folder. For x ->
        // "lib/up/.." with lib/up -> "..": path goes [lib], then [lib, up], which is a link, so
        // path drops back to [lib]. The pending ".." parts then pop lib and hit the top, giving
        // outside.
        path.pop_back();
        // An empty or absolute target on a link passed through is outside.
        if (link->second.empty() || link->second.front() == '/') return LinkEnd::outside;
        push(link->second);
    }
    // The walk ended without leaving the top folder. A final name that is not a link is accepted
    // whether or not it exists.
    return LinkEnd::inside;
}

const char* linkProblem(LinkEnd end) {
    return end == LinkEnd::loop ? "link loop in the archive: " : "link out of the archive: ";
}

// Unpacks into an existing folder, checking each entry before it is written. Paths are cleaned,
// hard links and special files are refused, and symlinks are checked lexically and then walked
// over the links seen so far. Regular file sizes from the headers are summed against maxBytes.
// Returns 0, or 1 with a message in err at the first problem; entries already written stay on
// disk.
int extractTarGz(const char* archivePath, const char* dest, uint64_t maxBytes, char* err, size_t errLen) {
    archive* in = archive_read_new();
    archive_read_support_filter_gzip(in);
    archive_read_support_format_tar(in);
    archive* disk = archive_write_disk_new();
    // Entries are checked below and written under dest's real path (absolute, without links), so
    // libarchive's own guards can refuse ".." and writing through links.
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    // The single exit. It releases both libarchive handles and writes err only on failure.
    auto finish = [&](int rc, const std::string& text) {
        if (rc != 0) setErr(err, errLen, text);
        archive_read_free(in);
        archive_write_free(disk);
        return rc;
    };
    // realpath removes links from dest itself, so the absolute root contains none for
    // SECURE_SYMLINKS to refuse. It fails when dest does not exist.
    char* real = ::realpath(dest, nullptr);
    if (!real) return finish(1, std::string("the destination folder: ") + std::strerror(errno));
    std::string root = real;
    std::free(real);
    // The archive is read in 64 KiB blocks.
    if (archive_read_open_filename(in, archivePath, 64 * 1024) != ARCHIVE_OK)
        return finish(1, std::string("not a tar.gz archive: ") + archive_error_string(in));
    uint64_t total = 0;
    std::string rel;
    LinkMap links;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return finish(1, std::string("reading the archive: ") + archive_error_string(in));
        const char* name = archive_entry_pathname(entry);
        if (!name || !cleanEntryPath(name, rel)) return finish(1, std::string("unsafe path in the archive: ") + (name ? name : ""));
        if (rel.empty()) continue; // the top folder itself
        if (archive_entry_hardlink(entry)) return finish(1, "hard link in the archive: " + rel);
        mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // The lexical check comes first. The link is then recorded and walked over every link
            // known so far, itself included.
            if (!target || !linkStaysInside(rel, target)) return finish(1, "link out of the archive: " + rel);
            links[rel] = target;
            if (LinkEnd end = resolveLink(rel, target, links); end != LinkEnd::inside)
                return finish(1, linkProblem(end) + rel);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            // Devices, FIFOs, sockets and other non-file types are refused.
            return finish(1, "special file in the archive: " + rel);
        }
        if (type == AE_IFREG) {
            int64_t size = archive_entry_size(entry);
            // Sizes come from the headers, so the limit is enforced before any data is written.
            // With a 10 MB limit and files of 6 MB then 5 MB, the second raises total to 11 MB and
            // fails.
            if (size < 0 || (total += static_cast<uint64_t>(size)) > maxBytes)
                return finish(1, "the archive unpacks to more than allowed");
        }
        // Plain permission bits only: no set-id or sticky bits from outside.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        // Ownership goes to the running user rather than the owners recorded in the archive.
        archive_entry_set_uid(entry, ::getuid());
        archive_entry_set_gid(entry, ::getgid());
        // The entry is renamed to its absolute path under root, so libarchive's ".." and symlink
        // guards apply to the write as well.
        std::string full = root + "/" + rel;
        archive_entry_set_pathname(entry, full.c_str());
        if (archive_write_header(disk, entry) != ARCHIVE_OK)
            return finish(1, "writing " + rel + ": " + archive_error_string(disk));
        // Directories and links carry no data. Blocks are written at the offsets they were read
        // at.
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* buf;
            size_t len;
            la_int64_t off;
            int d;
            while ((d = archive_read_data_block(in, &buf, &len, &off)) == ARCHIVE_OK) {
                if (archive_write_data_block(disk, buf, len, off) != ARCHIVE_OK)
                    return finish(1, "writing " + rel + ": " + archive_error_string(disk));
            }
            if (d != ARCHIVE_EOF) return finish(1, std::string("reading the archive: ") + archive_error_string(in));
        }
        // Finishing an entry lets libarchive apply its times and permissions.
        if (archive_write_finish_entry(disk) != ARCHIVE_OK)
            return finish(1, "writing " + rel + ": " + archive_error_string(disk));
    }
    // A link unpacked later can turn an earlier one outward ("x -> p/q/../.." with "p -> ."
    // after it): every link is walked again over all of them.
    for (const auto& [at, target] : links)
        if (LinkEnd end = resolveLink(at, target, links); end != LinkEnd::inside) return finish(1, linkProblem(end) + at);
    // Closing settles what libarchive put off until the end, such as directory times and
    // permissions.
    if (archive_write_close(disk) != ARCHIVE_OK) return finish(1, std::string("finishing: ") + archive_error_string(disk));
    return finish(0, "");
}

} // namespace

// Couples a libarchive writer with the caller's byte sink. tarWriteCb passes each block of
// compressed output to write(ctx, ...).
struct vesk_tar_writer {
    archive* a = nullptr;
    int (*write)(void*, const void*, size_t) = nullptr;
    void* ctx = nullptr;
};

namespace {

// Formats "what: libarchive message" into err, truncated by snprintf to errLen, and returns 1 so
// callers can return its result directly.
int tarFail(archive* a, const char* what, char* err, size_t errLen) {
    std::snprintf(err, errLen, "%s: %s", what, a && archive_error_string(a) ? archive_error_string(a) : "failed");
    return 1;
}

// A nonzero answer from the sink becomes -1, which libarchive treats as a failed write.
la_ssize_t tarWriteCb(archive*, void* client, const void* buf, size_t len) {
    auto* w = static_cast<vesk_tar_writer*>(client);
    return w->write(w->ctx, buf, len) == 0 ? static_cast<la_ssize_t>(len) : -1;
}

// Sets up a pax-restricted tar with gzip. A last-block size of 1 means the output is not padded
// out to a full block. The expected order of calls is tarNew, then tarAdd with tarData for each
// entry, then tarClose and tarFree.
vesk_tar_writer* tarNew(int (*write)(void*, const void*, size_t), void* ctx, char* err, size_t errLen) {
    auto* w = new vesk_tar_writer;
    w->write = write;
    w->ctx = ctx;
    w->a = archive_write_new();
    if (!w->a || archive_write_set_format_pax_restricted(w->a) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(w->a) != ARCHIVE_OK || archive_write_set_bytes_in_last_block(w->a, 1) != ARCHIVE_OK ||
        archive_write_open2(w->a, w, nullptr, tarWriteCb, nullptr, nullptr) != ARCHIVE_OK) {
        tarFail(w->a, "starting the archive", err, errLen);
        if (w->a) archive_write_free(w->a);
        delete w;
        return nullptr;
    }
    return w;
}

// Owner ids are fixed at 0 with empty names, so the archive does not depend on who built it. Only
// regular files get a size, and exactly that many bytes must follow through tarData.
int tarAdd(vesk_tar_writer* w, const vesk_tar_entry* e, char* err, size_t errLen) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e->name);
    archive_entry_set_mode(entry, e->mode);
    archive_entry_set_mtime(entry, e->mtime, 0);
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_uname(entry, "");
    archive_entry_set_gname(entry, "");
    if (e->link) archive_entry_set_symlink(entry, e->link);
    archive_entry_set_size(entry, (e->mode & AE_IFMT) == AE_IFREG ? e->size : 0);
    int r = archive_write_header(w->a, entry);
    archive_entry_free(entry);
    if (r != ARCHIVE_OK) return tarFail(w->a, "writing the archive", err, errLen);
    return 0;
}

// A short write counts as a failure.
int tarData(vesk_tar_writer* w, const void* data, size_t len, char* err, size_t errLen) {
    if (archive_write_data(w->a, data, len) != static_cast<la_ssize_t>(len))
        return tarFail(w->a, "writing the archive", err, errLen);
    return 0;
}

// Flushes the gzip stream and the end-of-archive blocks through the sink. tarFree is still needed
// afterwards.
int tarClose(vesk_tar_writer* w, char* err, size_t errLen) {
    if (archive_write_close(w->a) != ARCHIVE_OK) return tarFail(w->a, "closing the archive", err, errLen);
    return 0;
}

// archive_write_free also closes the writer if tarClose was never reached.
void tarFree(vesk_tar_writer* w) {
    if (!w) return;
    archive_write_free(w->a);
    delete w;
}

// The initialiser is positional, so this order must match the fields of vesk_net_api.
const vesk_net_api kApi = {
    VESK_NET_ABI_VERSION, curlVersion, cancelNew, cancelFire, cancelFree, perform, responseFree, extractTarGz,
    tarNew, tarAdd, tarData, tarClose, tarFree,
};

} // namespace

// The only exported symbol. A caller built against another ABI version gets null instead of a
// table whose layout differs.
extern "C" __attribute__((visibility("default"))) const vesk_net_api* vesk_net_entry(uint32_t abiVersion) {
    return abiVersion == VESK_NET_ABI_VERSION ? &kApi : nullptr;
}
