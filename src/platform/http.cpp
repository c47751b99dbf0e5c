/*
 * Sends HTTP requests and reads or writes tar.gz archives through a function table that api()
 * fetches from the "net" module at the start of every operation. send() copies a Request into the
 * module's C request struct and routes its callbacks through CallbackState to trampolines that
 * turn C++ exceptions into stop codes. It also ties the request's stop_token to a module cancel
 * object. After perform() it copies the reply out before response_free, then maps the module's
 * error code to one of the fixed Error values below, which failureOf() maps back to a Failure.
 * TarGzWriter pairs a module writer handle with a heap string that appendOut fills with compressed
 * output.
 */
#include "platform/http.h"

#include <memory>

#include "base/module.h"
#include "base/text.h"
#include "platform/net_abi.h"

namespace vesk::http {

// The fixed errors a failed send wraps. failureOf recognises them through err.is, so a new module
// error code needs both a value here and a row in failureOf's table.
const Error errDNS = Error::make("could not resolve the host");
const Error errRefused = Error::make("connection refused");
const Error errTimedOut = Error::make("timed out");
const Error errTLS = Error::make("secure connection failed");
const Error errTooLarge = Error::make("reply too large");
const Error errCancelled = Error::make("cancelled");
const Error errBadURL = Error::make("bad address");
const Error errNetwork = Error::make("network failure");
const Error errNoModule = Error::make("the network module is unavailable");
const Error errRedirected = Error::make("redirected");
const Error errNoDescriptors = Error::make("out of file descriptors");
const Error errPeerGone = Error::make("the watched connection closed");

namespace {

// Resolves the module's entry symbol and asks it for the table at VESK_NET_ABI_VERSION. A null
// table means the module does not serve that version, which is reported as errNoModule, as is a
// missing symbol.
Result<const vesk_net_api*> api() {
    auto sym = moduleSymbol("net", VESK_NET_ENTRY);
    if (!sym) return fail(wrap(errNoModule, sym.error().message()));
    auto entry = reinterpret_cast<vesk_net_entry_fn>(*sym);
    const vesk_net_api* table = entry(VESK_NET_ABI_VERSION);
    if (!table) return fail(wrap(errNoModule, "the network module speaks another version"));
    return table;
}

// The address without its query or fragment, which may carry tokens.
std::string shownURL(std::string_view url) {
    size_t cut = url.find_first_of("?#");
    return std::string(url.substr(0, cut));
}

Headers toHeaders(const vesk_net_header* hs, size_t n) {
    Headers out;
    out.reserve(n);
    // Null name or value pointers become empty strings, because building a std::string from a null
    // pointer is undefined.
    for (size_t i = 0; i < n; i++) out.emplace_back(hs[i].name ? hs[i].name : "", hs[i].value ? hs[i].value : "");
    return out;
}

// Passed to the module as the void* ctx of every callback. It only points at the Request, which
// send's caller keeps alive for the whole perform() call.
struct CallbackState {
    const Request* req;
};

// Builds a head-only Response with an empty body. It returns 0 to go on and 1 to stop. Exceptions
// must not unwind into the C module, so a throw also stops the request.
int onHead(void* ctx, int status, const char* reason, const vesk_net_header* hs, size_t n) {
    auto* st = static_cast<CallbackState*>(ctx);
    Response head;
    head.status = status;
    head.reason = reason ? reason : "";
    head.headers = toHeaders(hs, n);
    try {
        return st->req->onHead(head) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// Returns bodySource's byte count. An exception becomes -1, which fails the request.
long onRead(void* ctx, char* buf, size_t len) {
    auto* st = static_cast<CallbackState*>(ctx);
    try {
        return st->req->bodySource(buf, len);
    } catch (...) {
        return -1;
    }
}

// A false return or a throw from onBody both give 1, which stops the transfer.
int onBody(void* ctx, const char* data, size_t len) {
    auto* st = static_cast<CallbackState*>(ctx);
    try {
        return st->req->onBody(std::string_view(data, len)) ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// Frees the cancel object through the table that created it. unique_ptr calls this only for a
// non-null pointer.
struct CancelDeleter {
    const vesk_net_api* table;
    void operator()(vesk_net_cancel* c) const { table->cancel_free(c); }
};

} // namespace

// Linear scan in header order, so the first match wins. Comparison ignores ASCII case, so
// "content-type" finds "Content-Type".
std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (equalFoldAscii(k, name)) return v;
    return "";
}

std::string Response::statusLine() const {
    // Status 404 with reason "Not Found" gives "404 Not Found"; with an empty reason (HTTP/2) it
    // gives just "404".
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

Result<Response> send(const Request& request) {
    // Prefixed to every failure. It uses shownURL so a query string, which may carry tokens, never
    // appears in error text.
    std::string context = request.method + " " + shownURL(request.url);
    auto table = api();
    if (!table) return fail(wrap(table.error(), context));
    const vesk_net_api* t = *table;

    // The C header array points into request.headers' own strings, which stay valid because
    // request is const and outlives perform().
    std::vector<vesk_net_header> headers;
    headers.reserve(request.headers.size());
    for (const auto& [k, v] : request.headers) headers.push_back({k.c_str(), v.c_str()});

    // cancel stays null when the token can never be stopped or when cancel_new returns null. In
    // both cases req.cancel is null and a stop request has no effect.
    std::unique_ptr<vesk_net_cancel, CancelDeleter> cancel(nullptr, CancelDeleter{t});
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (request.stop.stop_possible()) {
        cancel.reset(t->cancel_new());
        if (cancel) {
            vesk_net_cancel* c = cancel.get();
            // std::stop_callback runs at once if stop was already requested. Otherwise it runs on
            // the thread that requests stop, possibly while perform() is running.
            onStop.emplace(request.stop, std::function<void()>([t, c] { t->cancel_fire(c); }));
        }
    }

    CallbackState state{&request};
    // Zero-initialised, so the callbacks, body and on_read left unset below stay null.
    vesk_net_request req{};
    req.method = request.method.c_str();
    req.url = request.url.c_str();
    req.headers = headers.data();
    req.header_count = headers.size();
    if (request.body) {
        req.body = request.body->data();
        req.body_len = request.body->size();
    }
    // Each count is narrowed to long. A zero keeps the meaning given by the matching Request
    // field: the library default or no limit.
    req.connect_timeout_ms = static_cast<long>(request.connectTimeout.count());
    req.timeout_ms = static_cast<long>(request.timeout.count());
    req.low_speed_bytes = static_cast<long>(request.lowSpeedBytes);
    req.low_speed_secs = static_cast<long>(request.lowSpeedTime.count());
    req.max_body = request.maxBody;
    req.follow_redirects = request.followRedirects ? 1 : 0;
    req.cancel = cancel.get();
    req.ctx = &state;
    req.idle_timeout_ms = static_cast<long>(request.idleTimeout.count());
    req.watch_fd = request.watchFd;
    if (request.onHead) req.on_head = onHead;
    if (request.onBody) req.on_body = onBody;
    // bodySource is used only when there is no fixed body; a set body takes precedence.
    if (!request.body && request.bodySource) {
        req.on_read = onRead;
        req.read_len = request.bodySourceSize;
    }

    vesk_net_response out{};
    t->perform(&req, &out);
    // Destroying a std::stop_callback waits for a cancel_fire already running on another thread.
    // So once this returns, nothing can touch the cancel object freed when cancel goes out of
    // scope.
    onStop.reset(); // before the cancel object goes

    Response res;
    res.status = out.status;
    res.reason = out.reason ? out.reason : "";
    res.headers = toHeaders(out.headers, out.header_count);
    // Everything needed is copied out here because response_free releases the buffers out points
    // to.
    if (out.body) res.body.assign(out.body, out.body_len);
    res.contentLength = out.content_length;
    int error = out.error;
    std::string detail = out.message;
    t->response_free(&out);

    switch (error) {
    case VESK_NET_OK: return res;
    case VESK_NET_DNS: return fail(wrap(errDNS, context));
    case VESK_NET_REFUSED: return fail(wrap(errRefused, context));
    case VESK_NET_TIMEOUT:
        // The module's detail is appended only when idleTimeout is set; otherwise the message is
        // just the context.
        if (request.idleTimeout.count() > 0) return fail(wrap(errTimedOut, context + " (" + detail + ")"));
        return fail(wrap(errTimedOut, context));
    case VESK_NET_TLS: return fail(wrap(errTLS, context + " (" + detail + ")"));
    case VESK_NET_TOO_LARGE: return fail(wrap(errTooLarge, context));
    case VESK_NET_CANCELLED: return fail(wrap(errCancelled, context));
    case VESK_NET_BAD_URL: return fail(wrap(errBadURL, context));
    case VESK_NET_REDIRECT:
        // The typed error carries Redirected{status} and names errRedirected, the error failureOf
        // looks for. Example message: "the server answered 301 Moved Permanently, a redirect,
        // which is not followed".
        return fail(wrap(Error::typed(format("the server answered %s, a redirect, which is not followed",
                                             res.statusLine().c_str()),
                                      Redirected{res.status}, &errRedirected),
                         context));
    case VESK_NET_NO_DESCRIPTORS: return fail(wrap(errNoDescriptors, context + " (" + detail + ")"));
    case VESK_NET_WATCH_CLOSED: return fail(wrap(errPeerGone, context));
    // Any code not listed, including future ones, becomes errNetwork and so Failure::other.
    default: return fail(wrap(errNetwork, context + " (" + detail + ")"));
    }
}

// The table is scanned in order and the first err.is match wins. An error that wraps none of these
// gives Failure::none.
Failure failureOf(const Error& err) {
    static const std::pair<const Error*, Failure> table[] = {
        {&errDNS, Failure::dns},         {&errRefused, Failure::refused},   {&errTimedOut, Failure::timeout},
        {&errTLS, Failure::tls},         {&errTooLarge, Failure::tooLarge}, {&errCancelled, Failure::cancelled},
        {&errBadURL, Failure::badURL},   {&errNetwork, Failure::other},     {&errNoModule, Failure::module},
        {&errRedirected, Failure::redirected},
        {&errNoDescriptors, Failure::descriptors}, {&errPeerGone, Failure::peerGone},
    };
    for (const auto& [e, f] : table)
        if (err.is(*e)) return f;
    return Failure::none;
}

Result<Response> postJSON(const std::string& url, std::string body, std::chrono::milliseconds timeout, Headers extra) {
    Request r;
    r.method = "POST";
    r.url = url;
    // Content-Type comes first and the extras are appended after it. An extra Content-Type is
    // added as a second header, not a replacement.
    r.headers = {{"Content-Type", "application/json"}};
    r.headers.insert(r.headers.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    r.body = std::move(body);
    r.timeout = timeout;
    return send(r);
}

Result<void> extractTarGz(const std::string& archive, const std::string& dest, uint64_t maxBytes) {
    auto table = TRY(api());
    char err[512] = {0};
    // On a nonzero result the module's message, written into the 512-byte buffer, becomes the
    // failure text.
    if (table->extract_tar_gz(archive.c_str(), dest.c_str(), maxBytes, err, sizeof err) != 0) return fail(err);
    return {};
}

namespace {

// Output sink for the module's writer: each compressed chunk is appended to the string given as
// ctx, and the result is always 0.
int appendOut(void* ctx, const void* data, size_t len) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), len);
    return 0;
}

} // namespace

Result<TarGzWriter> TarGzWriter::open() {
    auto table = TRY(api());
    TarGzWriter t;
    // out_ lives on the heap so the address handed to tar_new as ctx stays valid when the
    // TarGzWriter is moved out of this function.
    t.out_ = std::make_unique<std::string>();
    char err[512] = {0};
    t.w_ = table->tar_new(appendOut, t.out_.get(), err, sizeof err);
    if (!t.w_) return fail(err);
    return t;
}

// The moved-from writer gets a null w_, so only one destructor frees the handle. Moving out_ moves
// the pointer, keeping appendOut's ctx valid.
TarGzWriter::TarGzWriter(TarGzWriter&& o) noexcept : w_(o.w_), out_(std::move(o.out_)) { o.w_ = nullptr; }

TarGzWriter::~TarGzWriter() {
    // The handle is freed only if the module table can still be obtained.
    if (w_)
        if (auto table = api()) (*table)->tar_free(w_);
}

Result<void> TarGzWriter::add(const std::string& name, unsigned mode, int64_t mtime, int64_t size,
                              const std::string* link) {
    auto table = TRY(api());
    // link is null for entries that are not symbolic links and is then passed on as nullptr.
    vesk_tar_entry e{name.c_str(), mode, mtime, size, link ? link->c_str() : nullptr};
    char err[512] = {0};
    if (table->tar_add(w_, &e, err, sizeof err) != 0) return fail(err);
    return {};
}

Result<void> TarGzWriter::data(std::string_view bytes) {
    auto table = TRY(api());
    char err[512] = {0};
    if (table->tar_data(w_, bytes.data(), bytes.size(), err, sizeof err) != 0) return fail(err);
    return {};
}

Result<void> TarGzWriter::close() {
    auto table = TRY(api());
    char err[512] = {0};
    // take() gives a valid archive only after this succeeds.
    if (table->tar_close(w_, err, sizeof err) != 0) return fail(err);
    return {};
}

Result<std::string> moduleVersion() {
    auto table = TRY(api());
    return std::string(table->version());
}

} // namespace vesk::http
