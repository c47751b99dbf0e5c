/*
 * Wraps the object-storage module's C function table in `s3::Client`. `api()` resolves the
 * module's entry symbol and asks it for the table of the ABI version this code was built against.
 * Each Client method turns its arguments into C strings and pairs, then calls one table function
 * with a Cancel bound to the caller's stop_token. It converts the C error struct through
 * `errorOf`. A load failure is kept in Impl and returned by `ready()`, which each module-calling
 * method checks first, so a Client without the module fails per call rather than at construction.
 * Strings the module allocates are copied and then released with its `str_free`.
 */
#include "buckets/s3.h"

#include <memory>
#include <optional>
#include <set>

#include "base/module.h"
#include "buckets/s3_abi.h"

namespace vesk::s3 {

// The base error that `api()` wraps with either the loader's own message or the version mismatch
// text, so both failures carry the same leading sentence.
const Error errNoModule = Error::make("the object storage module is unavailable");

namespace {

// Resolves the module's entry function and asks it for the table of `VESK_S3_ABI_VERSION`; the
// module's entry returns null for any other version, which becomes `errNoModule` with a version
// message instead of a table.
Result<const vesk_s3_api*> api() {
    auto sym = moduleSymbol("s3", VESK_S3_ENTRY);
    if (!sym) return fail(wrap(errNoModule, sym.error().message()));
    auto entry = reinterpret_cast<vesk_s3_entry_fn>(*sym);
    const vesk_s3_api* table = entry(VESK_S3_ABI_VERSION);
    if (!table) return fail(wrap(errNoModule, "the object storage module speaks another version"));
    return table;
}

// A function-local static, so every cancelled failure shares one Error, created once and
// thread-safely on first use, whichever thread cancels first.
const Error& cancelledError() {
    static const Error cancelled = Error::make("cancelled");
    return cancelled;
}

// A REPLY becomes a typed error carrying status and code, with the store's message as text or the
// code when the message is empty. CANCELLED becomes the shared cancelled error. Other kinds
// (network, source) become plain errors with the module's message or a generic sentence.
Error errorOf(const vesk_s3_error& e) {
    switch (e.kind) {
    case VESK_S3_REPLY: return Error::typed(e.message[0] ? e.message : e.code, StoreReply{e.status, e.code});
    case VESK_S3_CANCELLED: return cancelledError();
    default: return Error::make(e.message[0] ? e.message : "the object store failed");
    }
}

// A cancel object fired by a stop request for as long as the call runs.
class Cancel {
public:
    // The stop_callback is registered only when the token can be stopped; if a stop was already
    // requested, `std::stop_callback` runs Fire at once in the constructor, so the module sees the
    // cancel set before its request begins.
    Cancel(const vesk_s3_api* api, std::stop_token stop) : api_(api), c_(api->cancel_new()) {
        if (stop.stop_possible()) cb_ = std::make_unique<std::stop_callback<Fire>>(stop, Fire{api_, c_});
    }
    // The callback is destroyed before the cancel object is freed; `std::stop_callback`'s
    // destructor waits for a Fire running on another thread to finish, so Fire never touches a
    // freed cancel object.
    ~Cancel() {
        cb_.reset();
        api_->cancel_free(c_);
    }
    vesk_s3_cancel* get() const { return c_; }

private:
    // Holds copies of the table and cancel pointers, so firing needs no reference back to the
    // Cancel that owns it.
    struct Fire {
        const vesk_s3_api* api;
        vesk_s3_cancel* c;
        void operator()() const { api->cancel_fire(c); }
    };
    const vesk_s3_api* api_;
    vesk_s3_cancel* c_;
    // On the heap: GCC 12 reads an optional's emplace here as using the callback uninitialised.
    std::unique_ptr<std::stop_callback<Fire>> cb_;
};

// The C pairs point into p's strings, so they stay valid only while p lives unchanged; each caller
// keeps its Pairs alive across the module call that reads them.
std::vector<vesk_s3_pair> cPairs(const Pairs& p) {
    std::vector<vesk_s3_pair> out;
    for (const auto& [k, v] : p) out.push_back({k.c_str(), v.c_str()});
    return out;
}

} // namespace

// An error with a cause yields nullptr even if a StoreReply is reachable, so only the store's own
// reply, not an error built around it, is matched by code.
const StoreReply* replyOf(const Error& err) {
    if (err.hasCause()) return nullptr;
    return err.find<StoreReply>();
}

// Either api and c are set, or loadErr is and both stay null; the destructor and `ready()` rely on
// this split.
struct Client::Impl {
    const vesk_s3_api* api = nullptr;
    vesk_s3_client* c = nullptr;
    std::optional<Error> loadErr;
};

// Never fails: a missing module is recorded and reported by `ready()` on each later call. The cfg
// initialiser is positional, so it must follow `vesk_s3_config`'s field order; clientNew copies
// the strings, so config's buffers need not outlive this call.
Client::Client(const Config& config) : impl_(std::make_unique<Impl>()) {
    auto a = api();
    if (!a) {
        impl_->loadErr = a.error();
        return;
    }
    impl_->api = *a;
    vesk_s3_config cfg{config.host.c_str(), config.secure ? 1 : 0, config.accessKey.c_str(),
                       config.secretKey.c_str(), config.region.c_str(), config.multipartAbove, config.partSize,
                       config.copyPartSize, config.headerTimeoutMs, config.lowSpeedSeconds};
    impl_->c = impl_->api->client_new(&cfg);
}

// Frees only when a module client was made; after a load failure c is null and api may be null
// too.
Client::~Client() {
    if (impl_->c) impl_->api->client_free(impl_->c);
}

Result<void> Client::ready() const {
    if (impl_->loadErr) return fail(*impl_->loadErr);
    return {};
}

// The two lambdas capture nothing so they convert to C function pointers, with page passed as
// their context.
Result<Page> Client::list(const std::string& bucket, const std::string& prefix, const std::string& delimiter,
                          const std::string& token, int maxKeys, std::stop_token stop) {
    TRY(ready());
    Page page;
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    char* next = nullptr;
    int rc = impl_->api->list(
        impl_->c, bucket.c_str(), prefix.c_str(), delimiter.c_str(), token.c_str(), maxKeys, &page,
        [](void* ctx, const char* p) { static_cast<Page*>(ctx)->prefixes.emplace_back(p); },
        [](void* ctx, const vesk_s3_object* o) {
            static_cast<Page*>(ctx)->objects.push_back(Object{o->key, o->size, o->modified});
        },
        &next, cancel.get(), &err);
    if (rc) return fail(errorOf(err));
    // The module strdup's a token only when the page is truncated; it is copied and released with
    // the module's `str_free`, so no token leaves `page.next` empty, meaning the last page.
    if (next) {
        page.next = next;
        impl_->api->str_free(next);
    }
    return page;
}

// Pages of 1000 keys with no delimiter, so every object under the prefix comes back flat. The
// object limit is checked before appending: with a limit of 1000000 and 999500 held, a page of
// 1000 fails rather than returning a cut list. seen keeps every token, so a store cycling back to
// any earlier token is stopped, not only one repeating the last.
Result<std::vector<Object>> Client::listAll(const std::string& bucket, const std::string& prefix,
                                            std::stop_token stop, const ListLimits& limits) {
    std::vector<Object> all;
    std::set<std::string> seen;
    std::string token;
    int pages = 0;
    do {
        // Between pages no request is running, so no Cancel watches the token; this check ends the
        // loop there.
        if (stop.stop_requested()) return fail(cancelledError());
        if (pages >= limits.pages)
            return fail(format("the store's listing of %s went on past %d pages; Vesk stopped there",
                               prefix.empty() ? "the bucket" : prefix.c_str(), limits.pages));
        auto page = TRY(list(bucket, prefix, "", token, 1000, stop));
        ++pages;
        if (all.size() + page.objects.size() > limits.objects)
            return fail(format("there are over %zu files under %s; Vesk lists no more than that at once",
                               limits.objects, prefix.empty() ? "the top of the bucket" : prefix.c_str()));
        for (auto& o : page.objects) all.push_back(std::move(o));
        token = page.next;
        if (!token.empty() && !seen.insert(token).second)
            return fail("the store's listing could not be read: it gave a continuation token twice, so it would "
                        "never end");
    } while (!token.empty());
    return all;
}

// The callback copies everything out, since the module's stat struct points into its own locals
// that are gone once the call returns; a null content type becomes an empty string.
Result<Stat> Client::stat(const std::string& bucket, const std::string& key, std::stop_token stop) {
    TRY(ready());
    Stat st;
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    int rc = impl_->api->stat(
        impl_->c, bucket.c_str(), key.c_str(), &st,
        [](void* ctx, const vesk_s3_stat* s) {
            auto* out = static_cast<Stat*>(ctx);
            out->size = s->size;
            out->modified = s->modified;
            out->contentType = s->content_type ? s->content_type : "";
            for (size_t i = 0; i < s->meta_count; ++i) out->meta.emplace_back(s->meta[i].name, s->meta[i].value);
        },
        cancel.get(), &err);
    if (rc) return fail(errorOf(err));
    return st;
}

// onBody is passed by address as the C context; the `const_cast` only satisfies the void pointer,
// the function is just called. A false return maps to 1, which the module reports as a cancelled
// failure.
Result<void> Client::get(const std::string& bucket, const std::string& key,
                         const std::function<bool(std::string_view)>& onBody, std::stop_token stop) {
    TRY(ready());
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    int rc = impl_->api->get(
        impl_->c, bucket.c_str(), key.c_str(), const_cast<std::function<bool(std::string_view)>*>(&onBody),
        [](void* ctx, const char* data, size_t len) {
            return (*static_cast<std::function<bool(std::string_view)>*>(ctx))(std::string_view(data, len)) ? 0 : 1;
        },
        cancel.get(), &err);
    if (rc) return fail(errorOf(err));
    return {};
}

Result<void> Client::put(const std::string& bucket, const std::string& key, uint64_t size, const Pairs& headers,
                         const std::function<int64_t(char*, size_t)>& read, std::stop_token stop) {
    TRY(ready());
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    // hs points into headers, which the caller keeps alive until put returns.
    auto hs = cPairs(headers);
    int rc = impl_->api->put(
        impl_->c, bucket.c_str(), key.c_str(), size, hs.data(), hs.size(),
        const_cast<std::function<int64_t(char*, size_t)>*>(&read),
        [](void* ctx, char* buf, size_t cap) {
            return (*static_cast<std::function<int64_t(char*, size_t)>*>(ctx))(buf, cap);
        },
        cancel.get(), &err);
    if (rc) return fail(errorOf(err));
    return {};
}

// The reader copies at most cap bytes from pos per call and returns 0 once everything is copied;
// no stop token is passed, so this upload cannot be cancelled, and data must stay valid until put
// returns.
Result<void> Client::putBytes(const std::string& bucket, const std::string& key, std::string_view data,
                              const Pairs& headers) {
    size_t pos = 0;
    return put(bucket, key, data.size(), headers, [&](char* buf, size_t cap) -> int64_t {
        size_t n = std::min(cap, data.size() - pos);
        std::copy_n(data.data() + pos, n, buf);
        pos += n;
        return int64_t(n);
    });
}

Result<void> Client::copy(const std::string& bucket, const std::string& from, const std::string& to,
                          std::stop_token stop) {
    TRY(ready());
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    if (impl_->api->copy(impl_->c, bucket.c_str(), from.c_str(), to.c_str(), cancel.get(), &err))
        return fail(errorOf(err));
    return {};
}

// Builds to from ranges of from through a multipart upload of copied parts, so sizes beyond a
// single copy's limit can be copied; headers apply to the new object.
Result<void> Client::compose(const std::string& bucket, const std::string& from, const std::string& to,
                             uint64_t size, const Pairs& headers, std::stop_token stop) {
    TRY(ready());
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    auto hs = cPairs(headers);
    if (impl_->api->compose(impl_->c, bucket.c_str(), from.c_str(), to.c_str(), size, hs.data(), hs.size(),
                            cancel.get(), &err))
        return fail(errorOf(err));
    return {};
}

Result<void> Client::remove(const std::string& bucket, const std::string& key, std::stop_token stop) {
    TRY(ready());
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    if (impl_->api->remove(impl_->c, bucket.c_str(), key.c_str(), cancel.get(), &err)) return fail(errorOf(err));
    return {};
}

Result<void> Client::removeMany(const std::string& bucket, const std::vector<std::string>& keys,
                                const std::function<void(const std::string&, const Error&)>& onFailed,
                                std::stop_token stop) {
    TRY(ready());
    Cancel cancel(impl_->api, stop);
    vesk_s3_error err{};
    // ks points into keys' strings, which outlive the module call; per-key failures reach onFailed
    // already converted through `errorOf`.
    std::vector<const char*> ks;
    ks.reserve(keys.size());
    for (const auto& k : keys) ks.push_back(k.c_str());
    using Fn = std::function<void(const std::string&, const Error&)>;
    int rc = impl_->api->remove_many(
        impl_->c, bucket.c_str(), ks.data(), ks.size(), const_cast<Fn*>(&onFailed),
        [](void* ctx, const char* key, const vesk_s3_error* why) { (*static_cast<Fn*>(ctx))(key, errorOf(*why)); },
        cancel.get(), &err);
    if (rc) return fail(errorOf(err));
    return {};
}

// Makes no request, so no Cancel; now is supplied by the caller, which fixes the signature's date
// and the start of the expiry.
Result<std::string> Client::presignGet(const std::string& bucket, const std::string& key, int64_t seconds,
                                       int64_t now) {
    TRY(ready());
    vesk_s3_error err{};
    char* url = impl_->api->presign_get(impl_->c, bucket.c_str(), key.c_str(), seconds, now, &err);
    if (!url) return fail(errorOf(err));
    std::string out = url;
    impl_->api->str_free(url);
    return out;
}

// Needs no Client: it loads the table directly and signs only from the given input, so it works
// without a configured store.
Result<std::string> authorization(const SignInput& in) {
    auto a = TRY(api());
    auto q = cPairs(in.query);
    auto h = cPairs(in.headers);
    vesk_s3_sign_input c{in.method.c_str(), in.path.c_str(), q.data(), q.size(), h.data(), h.size(),
                         in.payloadHash.c_str(), in.amzDate.c_str(), in.region.c_str(), in.accessKey.c_str(),
                         in.secretKey.c_str()};
    char* out = a->sign(&c);
    std::string s = out;
    a->str_free(out);
    return s;
}

} // namespace vesk::s3
