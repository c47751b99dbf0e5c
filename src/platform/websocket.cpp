/*
 * Puts the Conn class over the WebSocket module's C function table. The table is looked up once
 * and cached. dial creates a module connection, copies Options into the C options and blocks in
 * the module's dial. read, write and close pass straight to the table and turn a module error into
 * an Error with typed details. Impl owns the module handle and frees it through the same table.
 */
#include "platform/websocket.h"

#include <optional>

#include "base/module.h"
#include "platform/ws_abi.h"

namespace vesk::ws {

const Error errNoModule = Error::make("the WebSocket module is unavailable");

namespace {

Result<const vesk_ws_api*> api() {
    // The lookup runs once under static initialisation, and a failure is cached too, so each later
    // dial returns the same error and does not try the module again.
    static const Result<const vesk_ws_api*> table = []() -> Result<const vesk_ws_api*> {
        auto sym = moduleSymbol("ws", VESK_WS_ENTRY);
        if (!sym) return fail(wrap(errNoModule, sym.error().message()));
        auto entry = reinterpret_cast<vesk_ws_entry_fn>(*sym);
        const vesk_ws_api* t = entry(VESK_WS_ABI_VERSION);
        if (!t) return fail(wrap(errNoModule, "the WebSocket module speaks another version"));
        return t;
    }();
    return table;
}

Error errorOf(const vesk_ws_error& e) {
    // A module error with an empty message gets a generic text. An HTTP failure carries the
    // upgrade's status as HandshakeReply, and a close carries the peer's code as Closed.
    std::string msg = e.message[0] ? e.message : "the connection failed";
    if (e.kind == VESK_WS_HTTP) return Error::typed(msg, HandshakeReply{e.status});
    if (e.kind == VESK_WS_CLOSED) return Error::typed(msg, Closed{e.close_code});
    return Error::make(msg);
}

} // namespace

struct Conn::Impl {
    const vesk_ws_api* api = nullptr;
    vesk_ws* c = nullptr;
    // The handle is freed only when create succeeded. api is set before c, so a non-null c always
    // has a table to free it through.
    ~Impl() {
        if (c) api->destroy(c);
    }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::shared_ptr<Conn>> Conn::dial(const Options& o, std::stop_token stop) {
    auto impl = std::make_unique<Impl>();
    impl->api = TRY(api());
    impl->c = impl->api->create();
    if (!impl->c) return fail("out of memory");
    std::vector<vesk_ws_header> headers;
    // These pointers point into o's strings, so o and headers must stay alive until the module's
    // dial returns.
    for (const auto& [k, v] : o.headers) headers.push_back({k.c_str(), v.c_str()});
    vesk_ws_options opts{};
    opts.url = o.url.c_str();
    opts.headers = headers.data();
    opts.header_count = headers.size();
    opts.max_message = o.maxMessage;
    opts.handshake_timeout_ms = static_cast<long>(o.handshakeTimeout.count());
    opts.idle_timeout_ms = static_cast<long>(o.idleTimeout.count());
    vesk_ws_error err{};
    const vesk_ws_api* a = impl->api;
    vesk_ws* c = impl->c;
    int rc;
    {
        // The callback lives only for the dial. If stop was already requested it runs at once and
        // aborts before the dial starts, and it can never fire after the block ends.
        std::stop_callback onStop(stop, [a, c] { a->abort(c); });
        rc = a->dial(c, &opts, &err);
    }
    // On failure impl goes out of scope here, which frees the module connection.
    if (rc != 0) return fail(errorOf(err));
    return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Result<std::string> Conn::read() {
    char* data = nullptr;
    size_t len = 0;
    int binary = 0;
    vesk_ws_error err{};
    // The module hands over its own buffer. It is copied into the string and then given back
    // through free_data, and the binary flag is not used.
    if (impl_->api->read(impl_->c, &data, &len, &binary, &err) != 0) return fail(errorOf(err));
    std::string out(data, len);
    impl_->api->free_data(data);
    return out;
}

Result<void> Conn::write(std::string_view text, std::chrono::milliseconds timeout) {
    vesk_ws_error err{};
    if (impl_->api->write(impl_->c, text.data(), text.size(), static_cast<long>(timeout.count()), &err) != 0)
        return fail(errorOf(err));
    return {};
}

Result<void> Conn::close(int code, std::string_view reason, std::chrono::milliseconds timeout) {
    vesk_ws_error err{};
    // The copy gives the C call a NUL-terminated reason.
    std::string why(reason);
    if (impl_->api->close(impl_->c, code, why.c_str(), static_cast<long>(timeout.count()), &err) != 0)
        return fail(errorOf(err));
    return {};
}

void Conn::abort() { impl_->api->abort(impl_->c); }

} // namespace vesk::ws
