// libvesk-s3.so: an S3 client over libcurl (transport), OpenSSL (Signature Version 4, MD5), zlib
// (the parts' CRC32) and pugixml (replies), behind the C table of buckets/s3_abi.h. Nothing of
// the core is linked in.
#include "buckets/s3_abi.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/pem.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

// One flag set by cancelFire from any thread and read by the request callbacks, pause and
// PartSlot; atomic because setter and readers run on different threads.
struct vesk_s3_cancel {
    std::atomic<bool> fired{false};
};

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr uint64_t kDefaultMultipartAbove = 64ull << 20;
constexpr uint64_t kDefaultPartSize = 16ull << 20;
// Also caps a configured copy part size in clientNew.
constexpr uint64_t kMaxCopyPart = 5ull << 30;
// Parts of one put on their way at once, and parts held in memory by all puts of the process
// (those on their way and the next ones read).
constexpr int kPartsPerPut = 8;
// Shared by every put in the process through PartSlot: two puts, each allowed 8 parts in flight,
// together hold at most 10 buffers, e.g. 10 × 16 MiB = 160 MiB with the default part size.
constexpr int kPartsInMemory = 10;
// A completion may take minutes for a large object: its reply is awaited this many times the
// head time-out, and the request repeated (it is safe to repeat) after a failure that is not a
// refusal, after a pause that doubles from 250 ms.
constexpr long kCompletionWaitFactor = 10;
// With the pause doubling from 250 ms, the waits between the 5 attempts are 250, 500, 1000 and
// 2000 ms.
constexpr int kCompletionAttempts = 5;
// Keys per multi-object delete request; removeMany splits larger lists into batches of this size.
constexpr size_t kDeleteBatch = 1000;

// ---- errors ----

void setErr(vesk_s3_error* err, int kind, int status, std::string_view code, std::string_view message) {
    // A null err is allowed. Code and message are cut to their fixed arrays' size minus one and
    // NUL-terminated, so a long store message loses its tail rather than overrunning.
    if (!err) return;
    err->kind = kind;
    err->status = status;
    size_t n = std::min(code.size(), sizeof err->code - 1);
    std::memcpy(err->code, code.data(), n);
    err->code[n] = '\0';
    n = std::min(message.size(), sizeof err->message - 1);
    std::memcpy(err->message, message.data(), n);
    err->message[n] = '\0';
}

// Clears err so a later look at `err->kind` sees OK, and returns 0, the success value of the
// module's int convention.
int ok(vesk_s3_error* err) {
    setErr(err, VESK_S3_OK, 0, "", "");
    return 0;
}

// ---- hashing and signing ----

std::string hex(const unsigned char* p, size_t n) {
    // Lower-case digits as Signature V4 expects; each byte gives two characters, high nibble
    // first, e.g. 0xA5 → "a5".
    static const char* digits = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return hex(md, len);
}

// Returns the raw 32 bytes, not hex, because each step of the signing key derivation uses the
// previous raw result as its key.
std::string hmac(std::string_view key, std::string_view data) {
    unsigned char md[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

// The Content-MD5 value of a delete batch: 16 digest bytes become 24 base64 characters plus the
// NUL `EVP_EncodeBlock` writes, well inside out.
std::string md5Base64(std::string_view data) {
    unsigned char md[16];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    unsigned char out[32];
    int n = EVP_EncodeBlock(out, md, int(len));
    return std::string(reinterpret_cast<char*>(out), size_t(n));
}

// A part's CRC32 as the checksum headers carry it: four bytes, big-endian, in base64.
std::string crc32Base64(const char* data, size_t n) {
    // Starting from 0 gives a fresh CRC for this part alone; the four bytes are then laid out most
    // significant first and encode to 8 base64 characters.
    uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(data), n);
    unsigned char be[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    unsigned char out[16];
    int len = EVP_EncodeBlock(out, be, 4);
    return std::string(reinterpret_cast<char*>(out), size_t(len));
}

// RFC 3986 encoding as Signature V4 wants it; '/' kept only in paths.
std::string uriEncode(std::string_view s, bool keepSlash) {
    // Upper-case hex, one %XX per byte, so a multi-byte UTF-8 character becomes several escapes
    // and a space is %20, never '+'; e.g. "a b/c" gives "a%20b/c" with keepSlash and "a%20b%2Fc"
    // without.
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || (keepSlash && c == '/')) {
            out += char(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // Cast to unsigned char first, since `std::tolower` on a negative char value is undefined.
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strips leading and trailing spaces and tabs and collapses each inner run to one space, e.g. "  a
// \t b " → "a b"; an empty or all-blank value gives "".
std::string trimSpaces(std::string_view s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string_view::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    std::string out;
    bool space = false;
    for (char c : s.substr(a, b - a + 1)) {
        if (c == ' ' || c == '\t') {
            if (!space) out += ' ';
            space = true;
        } else {
            out += c;
            space = false;
        }
    }
    return out;
}

// Encodes first and then sorts the encoded pairs by name and then value; every entry keeps its
// '=', so {"uploads",""} signs as "uploads=" even though the URL drops it.
std::string canonicalQuery(const Pairs& query) {
    std::vector<std::pair<std::string, std::string>> enc;
    for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
    std::sort(enc.begin(), enc.end());
    std::string out;
    for (const auto& [k, v] : enc) out += (out.empty() ? "" : "&") + k + "=" + v;
    return out;
}

struct Signed {
    std::string signedHeaders;
    std::string signature;
    std::string scope;
};

// The signature of one request. path is already encoded; headers are every header to sign.
Signed signV4(std::string_view method, std::string_view path, const Pairs& query, const Pairs& headers,
              std::string_view payloadHash, std::string_view amzDate, std::string_view region,
              std::string_view secret) {
    // The map sorts headers by lower-case name, as the canonical form needs; repeated names join
    // their trimmed values with commas in input order.
    std::map<std::string, std::string> canon;
    for (const auto& [k, v] : headers) {
        auto name = lower(k);
        auto value = trimSpaces(v);
        auto it = canon.find(name);
        if (it == canon.end()) canon.emplace(name, value);
        else it->second += "," + value;
    }
    std::string canonHeaders, signedHeaders;
    for (const auto& [k, v] : canon) {
        canonHeaders += k + ":" + v + "\n";
        signedHeaders += (signedHeaders.empty() ? "" : ";") + k;
    }
    // Canonical request: method, path, query, the header lines (each ending in a newline, so a
    // blank line follows), the signed header list, then the payload hash.
    std::string request = std::string(method) + "\n" + std::string(path) + "\n" + canonicalQuery(query) + "\n" +
                          canonHeaders + "\n" + signedHeaders + "\n" + std::string(payloadHash);
    // The first 8 characters of amzDate are its YYYYMMDD day, which both the scope and the first
    // key derivation step use.
    std::string date(amzDate.substr(0, 8));
    std::string scope = date + "/" + std::string(region) + "/s3/aws4_request";
    std::string toSign = "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + sha256Hex(request);
    // The key is derived day → region → service → request type, each step an HMAC keyed by the
    // previous result.
    std::string key = hmac("AWS4" + std::string(secret), date);
    key = hmac(key, region);
    key = hmac(key, "s3");
    key = hmac(key, "aws4_request");
    auto sig = hmac(key, toSign);
    return {signedHeaders, hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()), scope};
}

std::string amzDateOf(int64_t seconds) {
    time_t t = time_t(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    // UTC time in the compact form, e.g. 2009-10-12 17:50:30 becomes "20091012T175030Z".
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

int64_t nowUnix() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2009-10-12T17:50:30.000Z"
int64_t parseIsoTime(std::string_view s) {
    struct tm tm {};
    std::string str(s);
    // strptime stops after the seconds, so the fraction and Z are ignored; unparsable text gives
    // 0, and timegm reads the fields as UTC.
    if (!strptime(str.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
    return int64_t(timegm(&tm));
}

// "Wed, 12 Oct 2009 17:50:00 GMT"
int64_t parseHttpTime(std::string_view s) {
    struct tm tm {};
    std::string str(s);
    // The trailing " GMT" is left unparsed; the fields are read as UTC, and unparsable text gives
    // 0.
    if (!strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return 0;
    return int64_t(timegm(&tm));
}

// ---- transports: one shared connection cache per scheme ----

struct Transport {
    // The share handle plus one mutex per curl lock data kind, so connection, DNS and TLS session
    // locks do not block one another.
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
};

// The access mode is ignored: shared and exclusive requests both take the same mutex.
void shareLock(CURL*, curl_lock_data data, curl_lock_access, void* p) { static_cast<Transport*>(p)->locks[data].lock(); }
void shareUnlock(CURL*, curl_lock_data data, void* p) { static_cast<Transport*>(p)->locks[data].unlock(); }

// `curl_global_init` runs once per process before any share handle exists. Under mu, concurrent
// first clients still create one transport per scheme, so connections, DNS results and TLS
// sessions are pooled across all clients using the same scheme.
Transport* transportFor(bool secure) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    static std::mutex mu;
    static Transport* table[2] = {nullptr, nullptr};
    std::lock_guard lock(mu);
    Transport*& t = table[secure ? 1 : 0];
    if (!t) {
        t = new Transport; // lives for the process
        t->share = curl_share_init();
        curl_share_setopt(t->share, CURLSHOPT_USERDATA, t);
        curl_share_setopt(t->share, CURLSHOPT_LOCKFUNC, shareLock);
        curl_share_setopt(t->share, CURLSHOPT_UNLOCKFUNC, shareUnlock);
        curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(t->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return t;
}

// Adds the certificates of SSL_CERT_FILE, when it names a readable file, to the system's roots.
CURLcode addCertFile(CURL*, void* sslctx, void*) {
    // Runs for each new TLS context. Reading stops at the end of the file or at the first block
    // that is not a certificate; an unset or unreadable file is not an error.
    // `X509_STORE_add_cert` takes its own reference, so freeing the read copy leaves the
    // certificate in the store.
    const char* file = std::getenv("SSL_CERT_FILE");
    if (!file || !*file) return CURLE_OK;
    FILE* f = std::fopen(file, "r");
    if (!f) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    std::fclose(f);
    return CURLE_OK;
}

} // namespace

// Holds copies of the configuration with defaults filled in by clientNew; virtualHost is decided
// once there from the host name.
struct vesk_s3_client {
    std::string host;
    bool secure = false;
    std::string access, secret, region;
    uint64_t multipartAbove = kDefaultMultipartAbove;
    uint64_t partSize = kDefaultPartSize;
    uint64_t copyPartSize = kMaxCopyPart;
    long headerTimeoutMs = 60000;
    long lowSpeedSeconds = 60;
    Transport* transport = nullptr;
    bool virtualHost = false;
};

namespace {

// ---- one request ----

struct Req {
    // One request, built by each operation and read by perform and the curl callbacks through
    // Exchange; the reader and onBody contexts, cancel and stop must stay valid until perform
    // returns.
    std::string method = "GET";
    std::string bucket;
    std::string key; // may be empty
    Pairs query;
    Pairs headers;
    std::string body;                 // sent when reader is null
    bool hasBody = false;
    int64_t (*reader)(void*, char*, size_t) = nullptr; // a streamed body of bodySize bytes
    void* readerCtx = nullptr;
    uint64_t bodySize = 0;
    int (*onBody)(void*, const char*, size_t) = nullptr; // a streamed reply (2xx only)
    void* onBodyCtx = nullptr;
    vesk_s3_cancel* cancel = nullptr;
    const std::atomic<bool>* stop = nullptr; // a sibling request failed
    long headerTimeoutMs = 0;                // 0: the client's
    bool lowSpeed = false;       // a reply slower than kLowSpeedLimit for the client's time fails
    const char* what = "a reply"; // what the reply is, for the too-large sentence
};

constexpr long kLowSpeedLimit = 1024; // bytes a second
// Bodies kept in memory (error replies, listings, results) are refused past 16 MiB; streamed
// downloads go to onBody and are not capped.
constexpr size_t kReplyCap = 16u << 20;

// header() matches names case-insensitively and returns the first match, or "" when absent, so an
// absent header and an empty one look alike.
struct Reply {
    int status = 0;
    Pairs headers;
    std::string body;

    std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (lower(k) == lower(name)) return v;
        return "";
    }
};

// State shared by the curl callbacks of one request; it lives on perform's stack for the single
// `curl_easy_perform` call.
struct Exchange {
    const Req* req = nullptr;
    Reply* reply = nullptr;
    bool headDone = false;
    bool stopped = false;     // a callback asked to stop
    bool readFailed = false;  // the body's reader failed
    uint64_t sent = 0;
    std::chrono::steady_clock::time_point sentAt{};
    bool timedOutHead = false;
    bool tooLarge = false; // a kept reply passed kReplyCap
    long headerTimeoutMs = 60000;
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    std::string_view line(data, size * n);
    // Each status line resets the headers, so after a 100 Continue only the final head's headers
    // remain; the status is the three characters after the first space, e.g. "HTTP/1.1 404 Not
    // Found" gives 404.
    if (line.starts_with("HTTP/")) {
        x->reply->headers.clear();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) x->reply->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        // A 100 Continue is not the reply's head.
        if (x->reply->status != 100) x->headDone = true;
        return size * n;
    }
    // Lines without a colon, such as the blank line ending the head, are skipped; values lose
    // leading spaces and tabs and trailing CR, LF and spaces.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        x->reply->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    size_t len = size * n;
    // Only a 2xx body goes to onBody; error bodies are kept so perform can read the store's Error
    // document. Returning less than len makes curl abort with a write error, which perform reads
    // through stopped or tooLarge.
    if (x->req->onBody && x->reply->status >= 200 && x->reply->status < 300) {
        if (x->req->onBody(x->req->onBodyCtx, data, len) != 0) {
            x->stopped = true;
            return 0;
        }
        return len;
    }
    if (x->reply->body.size() + len > kReplyCap) { // error and listing replies stay small
        x->tooLarge = true;
        return 0;
    }
    x->reply->body.append(data, len);
    return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    uint64_t left = x->req->bodySize - x->sent;
    if (left == 0) return 0;
    // The request never asks the reader for more than remains, so a reader cannot push past
    // bodySize; a reader giving -1, or 0 before all bytes are sent, aborts as a source failure.
    size_t cap = std::min<uint64_t>(size * n, left);
    int64_t got = x->req->reader(x->req->readerCtx, buf, cap);
    if (got < 0 || (got == 0 && left > 0)) {
        x->readFailed = true;
        return CURL_READFUNC_ABORT;
    }
    x->sent += uint64_t(got);
    // The head time-out counts from the moment the last byte is handed to curl, not from the
    // start, so a slow upload does not use it up.
    if (x->sent == x->req->bodySize) x->sentAt = std::chrono::steady_clock::now();
    return size_t(got);
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* x = static_cast<Exchange*>(p);
    // A non-zero return aborts the transfer; cancel and a sibling's stop are checked on each
    // progress call, so they end a request mid-flight.
    if (x->req->cancel && x->req->cancel->fired.load()) return 1;
    if (x->req->stop && x->req->stop->load()) return 1;
    // Until the head arrives, the time-out clock runs once everything is sent or there is nothing
    // to send (ultotal ≤ 0, as for a GET), starting at sentAt or the first such progress call;
    // e.g. with 60000 ms, a store silent for 60 s after the upload ends aborts the request.
    if (!x->headDone) {
        auto now = std::chrono::steady_clock::now();
        bool allSent = ultotal <= 0 || ulnow >= ultotal;
        if (allSent) {
            if (x->sentAt == std::chrono::steady_clock::time_point{}) x->sentAt = now;
            if (now - x->sentAt > std::chrono::milliseconds(x->headerTimeoutMs)) {
                x->timedOutHead = true;
                return 1;
            }
        }
    }
    return 0;
}

// The error reply in an XML body, when there is one.
bool errorOfBody(std::string_view body, std::string& code, std::string& message) {
    // Returns false for an empty body, non-XML or a root other than Error; a missing Code or
    // Message gives "".
    if (body.empty()) return false;
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return false;
    auto e = doc.child("Error");
    if (!e) return false;
    code = e.child_value("Code");
    message = e.child_value("Message");
    return true;
}

// Names a bodyless error reply; a HEAD never carries a body, so its 404 is named NoSuchKey, while
// other methods' bare 404 is NotFound.
std::string codeOfStatus(int status, bool head) {
    switch (status) {
    case 301: return "PermanentRedirect";
    case 307: return "TemporaryRedirect";
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return head ? "NoSuchKey" : "NotFound";
    case 405: return "MethodNotAllowed";
    case 409: return "Conflict";
    case 412: return "PreconditionFailed";
    case 501: return "NotImplemented";
    default: return "";
    }
}

// The target's path and host for the client's addressing style.
void target(const vesk_s3_client* c, const Req& r, std::string& path, std::string& host) {
    // Virtual hosting puts the bucket in the host name and keeps only the key in the path; path
    // style puts the encoded bucket first. An empty bucket addresses "/" on the host. E.g. bucket
    // "b", key "a b/c", path style gives "/b/a%20b/c".
    std::string encKey = uriEncode(r.key, true);
    host = c->host;
    if (r.bucket.empty()) {
        path = "/";
    } else if (c->virtualHost) {
        host = r.bucket + "." + c->host;
        path = "/" + encKey;
    } else {
        path = "/" + uriEncode(r.bucket, false);
        if (!r.key.empty()) path += "/" + encKey;
    }
}

// Runs one request; a failure status becomes an error reply.
int perform(vesk_s3_client* c, const Req& r, Reply& reply, vesk_s3_error* err) {
    // A call cancelled before it starts makes no request at all.
    if ((r.cancel && r.cancel->fired.load()) || (r.stop && r.stop->load())) {
        setErr(err, VESK_S3_CANCELLED, 0, "", "cancelled");
        return 1;
    }
    std::string path, host;
    target(c, r, path, host);
    // A streamed body is sent as UNSIGNED-PAYLOAD because hashing it would need every byte before
    // sending; in-memory bodies, empty ones included, are hashed.
    std::string payloadHash = r.reader ? "UNSIGNED-PAYLOAD" : sha256Hex(r.body);
    std::string amzDate = amzDateOf(nowUnix());
    // Host, payload hash and date are signed with the caller's headers, and the same list is sent
    // below, so what is signed and what is sent match.
    Pairs signedHeaders = r.headers;
    signedHeaders.emplace_back("Host", host);
    signedHeaders.emplace_back("x-amz-content-sha256", payloadHash);
    signedHeaders.emplace_back("x-amz-date", amzDate);
    auto s = signV4(r.method, path, r.query, signedHeaders, payloadHash, amzDate, c->region, c->secret);
    std::string auth = "AWS4-HMAC-SHA256 Credential=" + c->access + "/" + s.scope + ",SignedHeaders=" +
                       s.signedHeaders + ",Signature=" + s.signature;

    // The sent query keeps input order; only the signature uses the sorted form. Empty "uploads"
    // and "delete" go out without '=' (e.g. "?uploads"), while other empty values keep it.
    std::string query;
    for (const auto& [k, v] : r.query)
        query += (query.empty() ? "?" : "&") + uriEncode(k, false) +
                 (v.empty() && (k == "uploads" || k == "delete") ? "" : "=" + uriEncode(v, false));
    std::string url = std::string(c->secure ? "https://" : "http://") + host + path + query;

    CURL* easy = curl_easy_init();
    if (!easy) {
        setErr(err, VESK_S3_OTHER, 0, "", "could not start a request");
        return 1;
    }
    Exchange x;
    x.req = &r;
    x.reply = &reply;
    // A request's own time-out overrides the client's; completions use it to wait longer.
    x.headerTimeoutMs = r.headerTimeoutMs > 0 ? r.headerTimeoutMs : c->headerTimeoutMs;
    struct curl_slist* list = nullptr;
    for (const auto& [k, v] : signedHeaders) list = curl_slist_append(list, (k + ": " + v).c_str());
    list = curl_slist_append(list, ("Authorization: " + auth).c_str());
    // An empty "Expect:" removes that header for requests with no body.
    if (!r.reader && !r.hasBody) list = curl_slist_append(list, "Expect:");

    // The shared handle lets requests reuse connections, DNS results and TLS sessions from other
    // clients of the same scheme.
    curl_easy_setopt(easy, CURLOPT_SHARE, c->transport->share);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals, which matters with requests running on several threads at
    // once.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Keys may hold "." and ".." elements: send the path as signed, never squashed.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // Connect within 30 s; keep-alive probes after 30 s idle and every 30 s; idle connections
    // older than 60 s are not reused; a 100 Continue is awaited for up to 10 s.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 256L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 60L);
    curl_easy_setopt(easy, CURLOPT_EXPECT_100_TIMEOUT_MS, 10000L);
    // With decoding off, a body stored compressed is received byte for byte as stored.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    if (c->secure) {
        // TLS 1.2 at least, and each TLS context also trusts the certificates of SSL_CERT_FILE.
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addCertFile);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &x);
    // HEAD reads no body. A reader makes a streamed upload of known size, PUT by default or the
    // named verb. An in-memory body, or a PUT or POST with none, goes as post fields under the
    // named verb, so an empty PUT sends a zero length. Other verbs only rename a GET.
    if (r.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (r.reader) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &x);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.bodySize));
        if (r.method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.hasBody || r.method == "PUT" || r.method == "POST") {
        // Points into r.body without copying, which is fine since r outlives `curl_easy_perform`.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // Set only for listings and downloads, whose replies may be long.
    if (r.lowSpeed) {
        // A store that sends its head and then a byte now and then would hold the call for good.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, c->lowSpeedSeconds);
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

    // Blocks until the request ends; every callback runs on this thread, which is why Exchange
    // needs no lock.
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    curl_slist_free_all(list);

    // The order picks the most specific cause: an over-large reply, a slow reply after its head, a
    // failed reader, a head time-out, then a cancel, a stop from onBody or a sibling. Anything
    // else carries curl's message with the method, host and path (no query).
    if (rc != CURLE_OK) {
        if (x.tooLarge) {
            setErr(err, VESK_S3_NET, reply.status, "",
                   "the store answered " + std::to_string(reply.status) + " with " + r.what +
                       " of over 16 MiB, more than Vesk reads");
        } else if (r.lowSpeed && rc == CURLE_OPERATION_TIMEDOUT && x.headDone) {
            setErr(err, VESK_S3_NET, reply.status, "",
                   "the store sent less than 1 KiB a second for " + std::to_string(c->lowSpeedSeconds) +
                       " seconds, so Vesk stopped waiting for it");
        } else if (x.readFailed) {
            setErr(err, VESK_S3_SOURCE, 0, "", "reading what to upload failed");
        } else if (x.timedOutHead) {
            setErr(err, VESK_S3_NET, 0, "", "the store did not answer within the time allowed");
        } else if (x.stopped || (r.cancel && r.cancel->fired.load()) || (r.stop && r.stop->load())) {
            setErr(err, VESK_S3_CANCELLED, 0, "", "cancelled");
        } else {
            std::string what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            setErr(err, VESK_S3_NET, 0, "", r.method + " " + std::string(c->secure ? "https://" : "http://") + host +
                                                  path + ": " + what);
        }
        return 1;
    }
    // Curl succeeded but the status is not 2xx. The store's Error document is used when present;
    // otherwise the code comes from the status. E.g. a HEAD 404 gives code NoSuchKey with "The
    // specified key does not exist.", and a bodyless 418 gives code "Status418" with "the store
    // answered 418".
    if (reply.status < 200 || reply.status >= 300) {
        std::string code, message;
        if (!errorOfBody(reply.body, code, message)) {
            code = codeOfStatus(reply.status, r.method == "HEAD");
            message = code.empty() ? "the store answered " + std::to_string(reply.status) : code;
            if (code == "NoSuchKey") message = "The specified key does not exist.";
            if (code.empty()) code = "Status" + std::to_string(reply.status);
        }
        setErr(err, VESK_S3_REPLY, reply.status, code, message);
        return 1;
    }
    return ok(err);
}

// A 200 reply whose body is an error (copies, completions).
int bodyError(const Reply& reply, vesk_s3_error* err) {
    std::string code, message;
    if (errorOfBody(reply.body, code, message)) {
        setErr(err, VESK_S3_REPLY, reply.status, code, message);
        return 1;
    }
    return 0;
}

// Reported as a network kind, so the core sees a plain error rather than a typed store reply.
int badReply(vesk_s3_error* err, std::string_view what) {
    setErr(err, VESK_S3_NET, 0, "", std::string("the store's reply could not be read: ") + std::string(what));
    return 1;
}

// CR and LF become character references so XML line-end normalisation does not change keys that
// contain them.
std::string xmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

// Copies into std::string, so the result does not depend on the caller's C strings after the call
// returns.
Pairs pairsOf(const vesk_s3_pair* p, size_t n) {
    Pairs out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(p[i].name, p[i].value);
    return out;
}

// Multipart helpers.
int startMultipart(vesk_s3_client* c, const std::string& bucket, const std::string& key, const Pairs& headers,
                   vesk_s3_cancel* cancel, std::string& uploadId, vesk_s3_error* err) {
    // POST ?uploads with the object's headers (type, metadata, checksum algorithm), sent as an
    // empty body. The id comes from InitiateMultipartUploadResult; a missing or unreadable one is
    // a bad reply.
    Req r;
    r.method = "POST";
    r.bucket = bucket;
    r.key = key;
    r.query = {{"uploads", ""}};
    r.headers = headers;
    r.hasBody = true;
    r.cancel = cancel;
    Reply reply;
    if (perform(c, r, reply, err)) return 1;
    pugi::xml_document doc;
    if (!doc.load_buffer(reply.body.data(), reply.body.size())) return badReply(err, "no upload id");
    uploadId = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    if (uploadId.empty()) return badReply(err, "no upload id");
    return 0;
}

// Best effort: its error is dropped, and no cancel is attached, so it still runs after the caller
// cancelled.
void abortMultipart(vesk_s3_client* c, const std::string& bucket, const std::string& key,
                    const std::string& uploadId) {
    Req r;
    r.method = "DELETE";
    r.bucket = bucket;
    r.key = key;
    r.query = {{"uploadId", uploadId}};
    Reply reply;
    vesk_s3_error ignored{};
    perform(c, r, reply, &ignored);
}

// Store errors that say "try again" rather than "no".
bool transientCode(std::string_view code) {
    return code == "InternalError" || code == "SlowDown" || code == "ServiceUnavailable" || code == "RequestTimeout";
}

// Waits up to ms, woken early by a cancel; false when cancelled.
bool pause(vesk_s3_cancel* cancel, std::chrono::milliseconds ms) {
    auto until = std::chrono::steady_clock::now() + ms;
    while (std::chrono::steady_clock::now() < until) {
        if (cancel && cancel->fired.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !(cancel && cancel->fired.load());
}

// Whether the object stands complete from these parts: the tag of a multipart object ends in
// "-<parts>". Asked when a repeated completion finds the upload gone (the first one went through).
bool completedAlready(vesk_s3_client* c, const std::string& bucket, const std::string& key, size_t parts,
                      vesk_s3_cancel* cancel) {
    // HEAD on the key; any failure counts as not completed. The ETag's closing quote is removed
    // before the check, e.g. a tag ending in "-3" with 3 parts counts as completed.
    Req r;
    r.method = "HEAD";
    r.bucket = bucket;
    r.key = key;
    r.cancel = cancel;
    Reply reply;
    vesk_s3_error ignored{};
    if (perform(c, r, reply, &ignored)) return false;
    std::string etag = reply.header("ETag");
    if (!etag.empty() && etag.back() == '"') etag.pop_back();
    return etag.ends_with("-" + std::to_string(parts));
}

// Completes the upload, repeating the request until the store answers it or refuses it. Returns
// 1 with refused set when the store said no (the caller aborts), 1 with refused clear when the
// outcome stays unknown or the caller cancelled.
// crcs: each part's CRC32 when the upload was started with that checksum, else empty.
int completeMultipart(vesk_s3_client* c, const std::string& bucket, const std::string& key,
                      const std::string& uploadId, const std::vector<std::string>& etags,
                      const std::vector<std::string>& crcs, vesk_s3_cancel* cancel, vesk_s3_error* err,
                      bool& refused) {
    // The body is built once and reused by every attempt; parts are numbered from 1 in the order
    // of etags, and a CRC is added only for indexes crcs covers.
    refused = false;
    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags.size(); ++i)
        body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xmlEscape(etags[i]) +
                "</ETag>" + (i < crcs.size() ? "<ChecksumCRC32>" + xmlEscape(crcs[i]) + "</ChecksumCRC32>" : "") +
                "</Part>";
    body += "</CompleteMultipartUpload>";
    for (int attempt = 0;; ++attempt) {
        Req r;
        r.method = "POST";
        r.bucket = bucket;
        r.key = key;
        r.query = {{"uploadId", uploadId}};
        r.headers = {{"Content-Type", "application/xml"}};
        r.body = body;
        r.hasBody = true;
        r.cancel = cancel;
        // E.g. with the default 60000 ms head time-out, a completion waits up to 600 s for its
        // reply.
        r.headerTimeoutMs = c->headerTimeoutMs * kCompletionWaitFactor;
        Reply reply;
        // Success needs both a 2xx and a body that is not an Error document, since a completion
        // can fail after its 200 is sent.
        if (perform(c, r, reply, err) == 0 && bodyError(reply, err) == 0) return 0;
        if (err->kind == VESK_S3_CANCELLED) return 1;
        bool answered = err->kind == VESK_S3_REPLY;
        // NoSuchUpload counts only on a repeat: there it may mean an earlier attempt went through,
        // which the tag's part count confirms; on the first attempt it is a refusal.
        if (answered && attempt > 0 && std::string_view(err->code) == "NoSuchUpload" &&
            completedAlready(c, bucket, key, etags.size(), cancel))
            return ok(err);
        // Repeated when no reply came (network or time-out), on a 5xx, or on a transient code; any
        // other reply is a refusal.
        bool again = !answered || err->status >= 500 || transientCode(err->code);
        if (!again) {
            refused = true;
            return 1;
        }
        // After the fifth failure, or a cancel during the pause, the last error stays in err with
        // refused clear.
        if (attempt + 1 >= kCompletionAttempts || !pause(cancel, std::chrono::milliseconds(250 << attempt))) return 1;
    }
}

struct BufferReader {
    const char* data;
    size_t size;
    size_t pos = 0;
};

// Serves one in-memory part to onRead and returns 0 once it is all handed out.
int64_t readBuffer(void* p, char* buf, size_t cap) {
    auto* b = static_cast<BufferReader*>(p);
    size_t n = std::min(cap, b->size - b->pos);
    std::memcpy(buf, b->data + b->pos, n);
    b->pos += n;
    return int64_t(n);
}

// One of the process's part buffers, held from reading a part until it is sent.
class PartSlot {
public:
    // Waits for a free slot; an empty slot when `stop` or the cancel fired first.
    static std::unique_ptr<PartSlot> take(vesk_s3_cancel* cancel, const std::atomic<bool>& stop) {
        // A process-wide count under one mutex. Waiting in 100 ms steps notices stop or cancel
        // even without a notify. Both are checked only while every slot is busy, so a free slot is
        // granted even after a cancel.
        std::unique_lock lock(mu());
        while (held() >= kPartsInMemory) {
            if (stop.load() || (cancel && cancel->fired.load())) return nullptr;
            cv().wait_for(lock, std::chrono::milliseconds(100));
        }
        ++held();
        return std::unique_ptr<PartSlot>(new PartSlot);
    }
    // Frees the slot and wakes one waiter. Sender threads hold their slot by shared_ptr, so it is
    // freed when both the reading loop's copy and the thread's copy are gone.
    ~PartSlot() {
        std::lock_guard lock(mu());
        --held();
        cv().notify_one();
    }

private:
    PartSlot() = default;
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
    static int& held() {
        static int n = 0;
        return n;
    }
};

// ---- the table's operations ----

vesk_s3_cancel* cancelNew() { return new vesk_s3_cancel; }
// A null cancel is ignored.
void cancelFire(vesk_s3_cancel* c) {
    if (c) c->fired.store(true);
}
void cancelFree(vesk_s3_cancel* c) { delete c; }

// Null strings become empty, and an empty or null region becomes "us-east-1". Zero or negative
// sizes and times keep the defaults, and a copy part above 5 GiB is cut to 5 GiB.
vesk_s3_client* clientNew(const vesk_s3_config* cfg) {
    auto* c = new vesk_s3_client;
    c->host = cfg->host ? cfg->host : "";
    c->secure = cfg->secure != 0;
    c->access = cfg->access_key ? cfg->access_key : "";
    c->secret = cfg->secret_key ? cfg->secret_key : "";
    c->region = cfg->region && *cfg->region ? cfg->region : "us-east-1";
    if (cfg->multipart_above) c->multipartAbove = cfg->multipart_above;
    if (cfg->part_size) c->partSize = std::max<uint64_t>(cfg->part_size, 1);
    if (cfg->copy_part_size) c->copyPartSize = std::min(cfg->copy_part_size, kMaxCopyPart);
    if (cfg->header_timeout_ms > 0) c->headerTimeoutMs = cfg->header_timeout_ms;
    if (cfg->low_speed_seconds > 0) c->lowSpeedSeconds = cfg->low_speed_seconds;
    c->transport = transportFor(c->secure);
    // Virtual-host addressing only on AWS's own hosts; loopback and custom hosts take the path style.
    std::string h = lower(c->host);
    auto colon = h.rfind(':');
    if (colon != std::string::npos && h.find(']') == std::string::npos) h = h.substr(0, colon);
    c->virtualHost = h.ends_with(".amazonaws.com");
    return c;
}

void clientFree(vesk_s3_client* c) { delete c; }

// A character reference to U+0000 ("&#0;", "&#x00;"): XML allows none, and the parser would cut
// the text at it, so that a key would name another object.
bool holdsNulReference(std::string_view body) {
    // Matches "&#", an optional x, one or more zeros, then ';', e.g. "&#0;" and "&#x000;"; "&#10;"
    // and "&#x;" do not match.
    for (size_t at = body.find("&#"); at != std::string_view::npos; at = body.find("&#", at + 2)) {
        size_t i = at + 2;
        bool hexRef = i < body.size() && (body[i] == 'x' || body[i] == 'X');
        if (hexRef) ++i;
        size_t digits = i;
        while (i < body.size() && body[i] == '0') ++i;
        if (i > digits && i < body.size() && body[i] == ';') return true;
    }
    return false;
}

int list(vesk_s3_client* c, const char* bucket, const char* prefix, const char* delimiter, const char* token,
         int maxKeys, void* ctx, void (*onPrefix)(void*, const char*), void (*onObject)(void*, const vesk_s3_object*),
         char** next, vesk_s3_cancel* cancel, vesk_s3_error* err) {
    if (next) *next = nullptr;
    Req r;
    r.bucket = bucket;
    // Uses ListObjectsV2 with max-keys passed through; delimiter and token are added only when
    // non-empty.
    r.query = {{"list-type", "2"}, {"prefix", prefix ? prefix : ""}, {"max-keys", std::to_string(maxKeys)}};
    if (delimiter && *delimiter) r.query.emplace_back("delimiter", delimiter);
    if (token && *token) r.query.emplace_back("continuation-token", token);
    r.cancel = cancel;
    r.lowSpeed = true;
    r.what = "a listing";
    Reply reply;
    if (perform(c, r, reply, err)) return 1;
    // Checked on the raw text before parsing, since the parser would already have cut the key.
    if (holdsNulReference(reply.body)) return badReply(err, "a key holds a NUL character");
    pugi::xml_document doc;
    if (!doc.load_buffer(reply.body.data(), reply.body.size())) return badReply(err, "not XML");
    auto root = doc.child("ListBucketResult");
    if (!root) return badReply(err, "no listing");
    // Folders and files count alike against max-keys.
    size_t entries = 0;
    for (auto p = root.child("CommonPrefixes"); p; p = p.next_sibling("CommonPrefixes")) ++entries;
    for (auto o = root.child("Contents"); o; o = o.next_sibling("Contents")) ++entries;
    // A page holding more entries than asked for is rejected as a bad reply.
    if (maxKeys > 0 && entries > size_t(maxKeys))
        return badReply(err, "a page of " + std::to_string(entries) + " keys when at most " +
                                 std::to_string(maxKeys) + " were asked for");
    std::string truncated = root.child_value("IsTruncated");
    std::string nextToken = root.child_value("NextContinuationToken");
    // A truncated page without a token would leave the caller no way to continue.
    if (truncated == "true" && nextToken.empty()) return badReply(err, "a page cut short without a continuation token");
    for (auto p : root.children("CommonPrefixes"))
        if (onPrefix) onPrefix(ctx, p.child_value("Prefix"));
    for (auto o : root.children("Contents")) {
        // key and etag are locals, so the object's pointers are valid only inside onObject; a
        // missing Size parses as 0.
        std::string key = o.child_value("Key");
        std::string etag = o.child_value("ETag");
        vesk_s3_object obj{key.c_str(), std::strtoull(o.child_value("Size"), nullptr, 10),
                           parseIsoTime(o.child_value("LastModified")), etag.c_str()};
        if (onObject) onObject(ctx, &obj);
    }
    // Allocated only for a truncated page; the caller frees it with `str_free`.
    if (truncated == "true" && next) *next = strdup(nextToken.c_str());
    return 0;
}

int stat(vesk_s3_client* c, const char* bucket, const char* key, void* ctx, void (*onStat)(void*, const vesk_s3_stat*),
         vesk_s3_cancel* cancel, vesk_s3_error* err) {
    Req r;
    r.method = "HEAD";
    r.bucket = bucket;
    r.key = key;
    r.cancel = cancel;
    Reply reply;
    if (perform(c, r, reply, err)) return 1;
    std::vector<std::pair<std::string, std::string>> meta;
    for (const auto& [k, v] : reply.headers) {
        auto name = lower(k);
        // User metadata names are lower-cased and stripped of their 11-character "x-amz-meta-"
        // prefix.
        if (name.starts_with("x-amz-meta-")) meta.emplace_back(name.substr(11), v);
    }
    std::vector<vesk_s3_pair> pairs;
    for (const auto& [k, v] : meta) pairs.push_back({k.c_str(), v.c_str()});
    std::string type = reply.header("Content-Type");
    std::string etag = reply.header("ETag");
    // Every pointer in st refers to locals here, valid only inside onStat; a missing length parses
    // as 0.
    vesk_s3_stat st{std::strtoull(reply.header("Content-Length").c_str(), nullptr, 10),
                    parseHttpTime(reply.header("Last-Modified")), type.c_str(), etag.c_str(), pairs.data(),
                    pairs.size()};
    if (onStat) onStat(ctx, &st);
    return 0;
}

int get(vesk_s3_client* c, const char* bucket, const char* key, void* ctx, int (*onBody)(void*, const char*, size_t),
        vesk_s3_cancel* cancel, vesk_s3_error* err) {
    Req r;
    r.bucket = bucket;
    r.key = key;
    r.onBody = onBody;
    r.onBodyCtx = ctx;
    r.cancel = cancel;
    r.lowSpeed = true;
    Reply reply;
    // A 2xx body streams to onBody; an error body is kept so perform can read the store's message.
    return perform(c, r, reply, err);
}

int put(vesk_s3_client* c, const char* bucket, const char* key, uint64_t size, const vesk_s3_pair* headers,
        size_t headerCount, void* ctx, int64_t (*read)(void*, char*, size_t), vesk_s3_cancel* cancel,
        vesk_s3_error* err) {
    Pairs hs = pairsOf(headers, headerCount);
    // Up to multipartAbove goes as one PUT. E.g. with defaults, exactly 64 MiB is one request,
    // while 64 MiB + 1 byte goes in parts of 16 MiB: four full parts and one of 1 byte.
    if (size <= c->multipartAbove) {
        Req r;
        r.method = "PUT";
        r.bucket = bucket;
        r.key = key;
        r.headers = hs;
        r.cancel = cancel;
        if (size > 0) {
            r.reader = read;
            r.readerCtx = ctx;
            r.bodySize = size;
        } else {
            // An empty object is sent as an empty in-memory body, so the reader is never called.
            r.hasBody = true;
        }
        Reply reply;
        return perform(c, r, reply, err);
    }
    // Each part carries its CRC32, which the store checks, and the object's checksum is made of
    // the parts' (as awscli does; without one, a store may checksum the whole object again when
    // it completes). A store that refuses the checksum takes the upload without one.
    std::string uploadId;
    bool crc = true;
    Pairs withCrc = hs;
    withCrc.emplace_back("x-amz-checksum-algorithm", "CRC32");
    if (startMultipart(c, bucket, key, withCrc, cancel, uploadId, err)) {
        // Only a 400 or 501 reply leads to a second start without the checksum; any other failure
        // ends the put.
        if (err->kind != VESK_S3_REPLY || (err->status != 400 && err->status != 501)) return 1;
        crc = false;
        if (startMultipart(c, bucket, key, hs, cancel, uploadId, err)) return 1;
    }
    // The source is read in order on this thread; each part goes out on a thread of its own, a
    // few at a time, its buffer held only until it is sent.
    struct Shared {
        // etags and crcs are indexed by part number − 1 and resized before a sender starts, so
        // each thread writes only its own entry; running counts parts read but not yet finished.
        std::mutex mu;
        std::condition_variable cv;
        int running = 0;
        std::vector<std::string> etags;
        std::vector<std::string> crcs;
        vesk_s3_error first{};
        bool failed = false;
        std::atomic<bool> stop{false};
    } sh;
    std::vector<std::thread> senders;
    // Keeps the first error only, and raises stop so sibling requests and slot waits end.
    auto failWith = [&](const vesk_s3_error& e) {
        std::lock_guard lock(sh.mu);
        // A sibling's "cancelled" follows the first failure; the first one is the reason.
        if (!sh.failed) sh.first = e;
        sh.failed = true;
        sh.stop = true;
    };
    uint64_t done = 0;
    // Each part waits for fewer than kPartsPerPut in flight, takes a memory slot, is read whole on
    // this thread, then goes to its own sender thread. E.g. 40 MiB with 16 MiB parts gives 16, 16
    // and 8 MiB.
    for (size_t number = 1; done < size; ++number) {
        uint64_t want = std::min(c->partSize, size - done);
        {
            std::unique_lock lock(sh.mu);
            // Also wakes on a failure, so reading stops without waiting for a free place.
            sh.cv.wait(lock, [&] { return sh.running < kPartsPerPut || sh.failed; });
            if (sh.failed) break;
            ++sh.running;
            sh.etags.resize(number);
            if (crc) sh.crcs.resize(number);
        }
        // Taken after running is raised, so a part waiting for memory already counts against
        // kPartsPerPut; a refusal lowers the count again.
        std::shared_ptr<PartSlot> slot = PartSlot::take(cancel, sh.stop);
        if (!slot) {
            vesk_s3_error e{};
            setErr(&e, VESK_S3_CANCELLED, 0, "", "cancelled");
            failWith(e);
            std::lock_guard lock(sh.mu);
            --sh.running;
            break;
        }
        // Left uninitialised, since the reader fills every byte before the part is sent.
        std::shared_ptr<char[]> part = std::make_shared_for_overwrite<char[]>(want);
        size_t have = 0;
        // The reader may return fewer bytes than asked and is called again; a 0 or negative return
        // before want ends the upload as a source failure.
        while (have < want) {
            int64_t got = read(ctx, part.get() + have, want - have);
            if (got <= 0) break;
            have += size_t(got);
        }
        if (have < want) {
            vesk_s3_error e{};
            setErr(&e, VESK_S3_SOURCE, 0, "", "reading what to upload failed");
            failWith(e);
            std::lock_guard lock(sh.mu);
            --sh.running;
            break;
        }
        // part, slot, number and want are copied, so the buffer and slot live as long as the
        // thread; sh, bucket, key, uploadId, crc, c and cancel are referenced, which holds because
        // every sender is joined before put returns.
        senders.emplace_back([&, number, part, want, slot] {
            Req r;
            r.method = "PUT";
            r.bucket = bucket;
            r.key = key;
            r.query = {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}};
            std::string sum;
            if (crc) {
                sum = crc32Base64(part.get(), want);
                r.headers = {{"x-amz-checksum-crc32", sum}};
            }
            BufferReader br{part.get(), want};
            r.reader = readBuffer;
            r.readerCtx = &br;
            r.bodySize = want;
            r.cancel = cancel;
            // A sibling's failure sets this flag, which aborts this part's request too.
            r.stop = &sh.stop;
            Reply reply;
            vesk_s3_error e{};
            if (perform(c, r, reply, &e)) failWith(e);
            std::lock_guard lock(sh.mu);
            // Tags are recorded only while nothing has failed; after a failure the upload is
            // aborted and the tags are unused.
            if (!sh.failed) {
                sh.etags[number - 1] = reply.header("ETag");
                if (crc) sh.crcs[number - 1] = sum;
            }
            --sh.running;
            sh.cv.notify_all();
        });
        done += want;
    }
    // Every sender is joined before the shared results are read or the upload is aborted.
    for (auto& t : senders) t.join();
    if (sh.failed) {
        *err = sh.first;
        abortMultipart(c, bucket, key, uploadId);
        return 1;
    }
    bool refused = false;
    if (completeMultipart(c, bucket, key, uploadId, sh.etags, sh.crcs, cancel, err, refused)) {
        // Only a refusal or a cancel gives the upload up: after a failure whose outcome is
        // unknown the completion may yet go through, and an abort could lose the object.
        if (refused || err->kind == VESK_S3_CANCELLED) abortMultipart(c, bucket, key, uploadId);
        return 1;
    }
    return 0;
}

// The x-amz-copy-source value, in bucket/key form whatever the client's addressing style.
std::string copySource(const std::string& bucket, const std::string& key) {
    return "/" + uriEncode(bucket, false) + "/" + uriEncode(key, true);
}

int copy(vesk_s3_client* c, const char* bucket, const char* from, const char* to, vesk_s3_cancel* cancel,
         vesk_s3_error* err) {
    Req r;
    r.method = "PUT";
    r.bucket = bucket;
    r.key = to;
    r.headers = {{"x-amz-copy-source", copySource(bucket, from)}};
    r.hasBody = true;
    r.cancel = cancel;
    Reply reply;
    if (perform(c, r, reply, err)) return 1;
    // A copy may fail after its 200 went out: the body then holds an error.
    return bodyError(reply, err);
}

// The do-while makes one part even for size 0; that part has no range header and copies the whole
// empty source. E.g. 12 GiB with 5 GiB parts gives ranges starting at 0, 5 and 10 GiB, each ending
// one byte before the next.
int compose(vesk_s3_client* c, const char* bucket, const char* from, const char* to, uint64_t size,
            const vesk_s3_pair* headers, size_t headerCount, vesk_s3_cancel* cancel, vesk_s3_error* err) {
    std::string uploadId;
    if (startMultipart(c, bucket, to, pairsOf(headers, headerCount), cancel, uploadId, err)) return 1;
    std::vector<std::string> etags;
    uint64_t done = 0;
    do {
        uint64_t want = std::min(c->copyPartSize, size - done);
        Req r;
        r.method = "PUT";
        r.bucket = bucket;
        r.key = to;
        r.query = {{"partNumber", std::to_string(etags.size() + 1)}, {"uploadId", uploadId}};
        r.headers = {{"x-amz-copy-source", copySource(bucket, from)}};
        if (size > 0)
            r.headers.emplace_back("x-amz-copy-source-range",
                                   "bytes=" + std::to_string(done) + "-" + std::to_string(done + want - 1));
        r.hasBody = true;
        r.cancel = cancel;
        Reply reply;
        if (perform(c, r, reply, err) || bodyError(reply, err)) {
            abortMultipart(c, bucket, to, uploadId);
            return 1;
        }
        pugi::xml_document doc;
        // The load result is not checked; an unreadable body yields an empty tag, reported as no
        // part tag after an abort.
        doc.load_buffer(reply.body.data(), reply.body.size());
        std::string etag = doc.child("CopyPartResult").child_value("ETag");
        if (etag.empty()) {
            abortMultipart(c, bucket, to, uploadId);
            return badReply(err, "no part tag");
        }
        etags.push_back(etag);
        done += want;
    } while (done < size);
    bool refused = false;
    // No CRCs are passed, so copied parts are completed by tag alone.
    if (completeMultipart(c, bucket, to, uploadId, etags, {}, cancel, err, refused)) {
        if (refused || err->kind == VESK_S3_CANCELLED) abortMultipart(c, bucket, to, uploadId);
        return 1;
    }
    return 0;
}

int removeOne(vesk_s3_client* c, const char* bucket, const char* key, vesk_s3_cancel* cancel, vesk_s3_error* err) {
    Req r;
    r.method = "DELETE";
    r.bucket = bucket;
    r.key = key;
    r.cancel = cancel;
    Reply reply;
    return perform(c, r, reply, err);
}

int removeMany(vesk_s3_client* c, const char* bucket, const char* const* keys, size_t count, void* ctx,
               void (*onFailed)(void*, const char*, const vesk_s3_error*), vesk_s3_cancel* cancel,
               vesk_s3_error* err) {
    // Quiet mode makes the store list only the keys it failed to delete. A batch that fails as a
    // whole reports each of its keys through onFailed and the loop moves on; only a cancel ends
    // the call with an error.
    ok(err);
    for (size_t start = 0; start < count; start += kDeleteBatch) {
        if (cancel && cancel->fired.load()) {
            setErr(err, VESK_S3_CANCELLED, 0, "", "cancelled");
            return 1;
        }
        size_t end = std::min(count, start + kDeleteBatch);
        std::string body = "<Delete><Quiet>true</Quiet>";
        for (size_t i = start; i < end; ++i) body += "<Object><Key>" + xmlEscape(keys[i]) + "</Key></Object>";
        body += "</Delete>";
        Req r;
        r.method = "POST";
        r.bucket = bucket;
        r.query = {{"delete", ""}};
        // The batch body is sent with its MD5 digest and an XML content type.
        r.headers = {{"Content-MD5", md5Base64(body)}, {"Content-Type", "application/xml"}};
        r.body = body;
        r.hasBody = true;
        r.cancel = cancel;
        Reply reply;
        vesk_s3_error batchErr{};
        if (perform(c, r, reply, &batchErr) || bodyError(reply, &batchErr)) {
            if (batchErr.kind == VESK_S3_CANCELLED) {
                *err = batchErr;
                return 1;
            }
            for (size_t i = start; i < end; ++i)
                if (onFailed) onFailed(ctx, keys[i], &batchErr);
            continue;
        }
        pugi::xml_document doc;
        if (!doc.load_buffer(reply.body.data(), reply.body.size())) {
            badReply(&batchErr, "not XML");
            for (size_t i = start; i < end; ++i)
                if (onFailed) onFailed(ctx, keys[i], &batchErr);
            continue;
        }
        for (auto e : doc.child("DeleteResult").children("Error")) {
            vesk_s3_error one{};
            setErr(&one, VESK_S3_REPLY, reply.status, e.child_value("Code"), e.child_value("Message"));
            // Each reported key is passed with its own code and message, typed as a store reply
            // with the batch's status.
            if (onFailed) onFailed(ctx, e.child_value("Key"), &one);
        }
    }
    return 0;
}

char* presignGet(vesk_s3_client* c, const char* bucket, const char* key, int64_t seconds, int64_t now,
                 vesk_s3_error* err) {
    // Makes no request: the query carries the credential, date and expiry, only the host header is
    // signed, and the payload stays unsigned.
    Req r;
    r.bucket = bucket;
    r.key = key;
    std::string path, host;
    target(c, r, path, host);
    std::string amzDate = amzDateOf(now);
    std::string scope = amzDate.substr(0, 8) + "/" + c->region + "/s3/aws4_request";
    Pairs query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                   {"X-Amz-Credential", c->access + "/" + scope},
                   {"X-Amz-Date", amzDate},
                   {"X-Amz-Expires", std::to_string(seconds)},
                   {"X-Amz-SignedHeaders", "host"}};
    auto s = signV4("GET", path, query, {{"host", host}}, "UNSIGNED-PAYLOAD", amzDate, c->region, c->secret);
    // The URL holds the query in the same sorted, encoded form that was signed, and the signature
    // is appended last because it cannot sign itself; err is cleared since nothing here can fail.
    std::string url = std::string(c->secure ? "https://" : "http://") + host + path + "?" + canonicalQuery(query) +
                      "&X-Amz-Signature=" + s.signature;
    ok(err);
    return strdup(url.c_str());
}

// Builds an Authorization header from the input alone; the path is taken as already encoded and
// the query as decoded.
char* sign(const vesk_s3_sign_input* in) {
    auto s = signV4(in->method, in->path, pairsOf(in->query, in->query_count), pairsOf(in->headers, in->header_count),
                    in->payload_hash, in->amz_date, in->region, in->secret_key);
    std::string auth = "AWS4-HMAC-SHA256 Credential=" + std::string(in->access_key) + "/" + s.scope +
                       ",SignedHeaders=" + s.signedHeaders + ",Signature=" + s.signature;
    return strdup(auth.c_str());
}

// Strings handed out by the module are strdup'd, so they must be freed with free here rather than
// by the caller's allocator.
void strFree(char* s) { std::free(s); }

// A positional initialiser, so the order must match the fields of `vesk_s3_api`.
const vesk_s3_api kApi = {
    VESK_S3_ABI_VERSION, cancelNew, cancelFire, cancelFree, clientNew, clientFree, list, stat, get, put, copy, compose,
    removeOne,           removeMany, presignGet, sign,      strFree,
};

} // namespace

// The exported entry point: it returns the table only for the exact ABI version asked for, and
// null otherwise, which the core reports as a module speaking another version.
extern "C" __attribute__((visibility("default"))) const vesk_s3_api* vesk_s3_entry(uint32_t abiVersion) {
    return abiVersion == VESK_S3_ABI_VERSION ? &kApi : nullptr;
}
