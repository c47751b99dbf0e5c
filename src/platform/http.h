// HTTP for every subsystem, over the network module libvesk-net.so (libcurl), which is opened on
// the first request: a command that sends nothing never loads libcurl.
//
//   http::Request r{.method = "POST", .url = url, .body = text};
//   r.headers = {{"Content-Type", "application/json"}};
//   r.timeout = std::chrono::seconds(10);
//   auto res = http::send(r);             // Result<http::Response>; any status but 3xx is a response
//   if (!res && http::failureOf(res.error()) == http::Failure::refused) …
//
// Streaming (SSE, downloads): set onBody and the body is handed over as it arrives instead of
// kept; return false to stop. A stop request on `stop` ends the request at once (Failure::cancelled).
// One connection cache serves the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct vesk_tar_writer;

namespace vesk::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int status = 0;
    std::string reason; // "Not Found"; may be empty (HTTP/2)
    Headers headers;
    std::string body;   // empty when onBody took it
    int64_t contentLength = -1;

    // The first header of that name, case-insensitively; "" when absent.
    std::string header(std::string_view name) const;
    // "404 Not Found" (the code alone when there is no reason text).
    std::string statusLine() const;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::chrono::milliseconds connectTimeout{0}; // 0: libcurl's default
    std::chrono::milliseconds timeout{0};        // the whole request; 0: none
    // Abort when slower than lowSpeedBytes per second for lowSpeedTime; 0: off.
    int64_t lowSpeedBytes = 0;
    std::chrono::seconds lowSpeedTime{0};
    // Reply body cap, streamed bodies included: past it the request fails with
    // Failure::tooLarge. 0: none (long-lived streams).
    uint64_t maxBody = 64ull << 20;
    bool followRedirects = false;
    // Fail with Failure::timeout when nothing arrives for this long, the head included; 0: none.
    std::chrono::milliseconds idleTimeout{0};
    // A connected socket whose peer hanging up ends the request (Failure::peerGone); -1: none.
    int watchFd = -1;
    std::stop_token stop;
    // Once, with status and headers (body empty), before the body; false stops.
    std::function<bool(const Response& head)> onHead;
    // The body as it arrives; false stops. When set, Response::body stays empty.
    std::function<bool(std::string_view chunk)> onBody;
    // A body of bodySourceSize bytes read as it is sent (without `body`): fills up to len bytes
    // of buf and gives the count; -1 fails the request.
    std::function<long(char* buf, size_t len)> bodySource;
    int64_t bodySourceSize = 0;
};

// What went wrong below HTTP. Every failed send carries one of the fixed errors below.
enum class Failure { none, dns, refused, timeout, tls, tooLarge, cancelled, badURL, other, module, redirected,
                     descriptors, peerGone };

extern const Error errDNS;       // "could not resolve the host"
extern const Error errRefused;   // "connection refused"
extern const Error errTimedOut;  // "timed out"
extern const Error errTLS;       // "secure connection failed"
extern const Error errTooLarge;  // "reply too large"
extern const Error errCancelled; // "cancelled"
extern const Error errBadURL;    // "bad address"
extern const Error errNetwork;   // "network failure" (anything else)
extern const Error errNoModule;  // "the network module is unavailable"
// A 3xx reply: redirects are followed only when asked, and whatever 3xx is left (not followed,
// or with nowhere to go) is a failure naming its status, never a Response.
extern const Error errRedirected; // "redirected"
struct Redirected {
    int status = 0;
};
extern const Error errNoDescriptors; // "out of file descriptors"
extern const Error errPeerGone;  // "the watched connection closed"

// Sends one request on the calling thread. Any reply but a 3xx is a Response, whatever its status;
// failures read "<METHOD> <address without its query>: <what went wrong>".
Result<Response> send(const Request& request);
Failure failureOf(const Error& err);

// POST of a JSON body with Content-Type application/json and the given extra headers.
Result<Response> postJSON(const std::string& url, std::string body, std::chrono::milliseconds timeout,
                          Headers extra = {});

// Extracts a tar.gz into an existing empty folder: regular files, folders and links that stay
// inside it; no absolute paths, "..", special files or hard links; at most maxBytes unpacked.
Result<void> extractTarGz(const std::string& archive, const std::string& dest, uint64_t maxBytes);

// A tar.gz writer into memory (gzip at the default level); every entry is owned by 0:0 with
// empty names. size() is the compressed output so far.
class TarGzWriter {
public:
    static Result<TarGzWriter> open();
    TarGzWriter(TarGzWriter&& o) noexcept;
    TarGzWriter& operator=(TarGzWriter&&) = delete;
    ~TarGzWriter();
    // mode: st_mode (type and permission bits); link: a symbolic link's target.
    Result<void> add(const std::string& name, unsigned mode, int64_t mtime, int64_t size, const std::string* link);
    Result<void> data(std::string_view bytes);
    Result<void> close();
    uint64_t size() const { return out_->size(); }
    // The archive; valid after close.
    std::string take() { return std::move(*out_); }

private:
    TarGzWriter() = default;
    ::vesk_tar_writer* w_ = nullptr;
    std::unique_ptr<std::string> out_;
};

// libcurl's version text, loading the module (tests and diagnostics).
Result<std::string> moduleVersion();

} // namespace vesk::http
