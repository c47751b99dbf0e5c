/*
 * Turns a saved bucket into an S3 client and runs the browser's operations on it: listing one
 * folder level, making folders, moving, deleting, signed links and fetching a file to open. Each
 * operation starts with bucketStore, which reads the saved key, accepts only https or loopback
 * http endpoints and builds a fresh client from the shared tuning. Folders are key prefixes ending
 * in "/", and "" is the top of the bucket. Moves are copies followed by removals, and store
 * replies become sentences through bucketError. A mutex-guarded map from transfer id to stop
 * source lets a cancel reach a running transfer.
 */
#include "buckets/bucketbrowser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/url.h"
#include "library/documents.h"
#include "store/vault.h"

namespace vesk {

namespace {

// This is 5 GiB, the ceiling for a plain copy in copyKey; larger objects are composed.
constexpr uint64_t kPlainCopyLimit = 5ull << 30;

// Quotes a string for messages. Quote, backslash, newline, tab and CR get named escapes, and other
// bytes below 0x20 or equal to 0x7f become \xNN, so a"b shows as "a\"b". Bytes from 0x80 up pass
// through unchanged.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += format("\\x%02x", c);
            else out += char(c);
        }
    }
    return out + "\"";
}

// Strips spaces, tabs, CR and LF from both ends. All-blank input gives "".
std::string trimBlanks(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Returns the last element of a key, ignoring a trailing slash: "a/b/" gives "b" and "x" gives
// "x".
std::string lastElement(std::string key) {
    if (key.ends_with('/')) key.pop_back();
    auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

bool loopbackHost(std::string host) {
    // host as written, with its port
    if (host.starts_with('[')) {
        auto end = host.find(']');
        host = end == std::string::npos ? host : host.substr(1, end - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    host = toLowerAscii(host);
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

} // namespace

// A function-local static, created on first use. bucketStore copies its values into each new
// config, so a change reaches only clients built afterwards.
BucketTuning& bucketTuning() {
    static BucketTuning t;
    return t;
}

Result<BucketStore> bucketStore(Vault& v, const std::string& id) {
    auto saved = TRY(bucketKey(v, id));
    const auto& ep = saved.bucket.endpoint;
    auto u = parseURL(ep);
    // Rejects an endpoint that does not parse, is not http or https, has no host, or has a host
    // beginning with ':'.
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || u->host.starts_with(':'))
        return fail(format("the bucket's endpoint %s is not an http or https address", quoted(ep).c_str()));
    if (u->scheme == "http" && !loopbackHost(u->host))
        return fail(format("the bucket's endpoint %s is plain http to another computer, which would send its files "
                           "unprotected; only https is used beyond this computer",
                           quoted(ep).c_str()));
    auto& t = bucketTuning();
    s3::Config cfg{.host = u->host,
                   .secure = u->scheme == "https",
                   .accessKey = saved.key.AccessKeyID,
                   .secretKey = saved.key.SecretAccessKey,
                   .region = saved.bucket.region,
                   .multipartAbove = t.multipartAbove,
                   .partSize = t.partSize,
                   .copyPartSize = t.copyPartSize,
                   .lowSpeedSeconds = t.lowSpeedSeconds};
    // The client's ready() runs before the store is returned, so callers get either a ready client
    // or that error.
    BucketStore out{std::make_unique<s3::Client>(cfg), std::move(saved.bucket)};
    TRY(out.client->ready());
    return out;
}

// Only errors carrying a store reply are rewritten, and only for the listed codes. The three
// key-related codes share one sentence. Other codes, and errors without a reply, come back as they
// were.
Error bucketError(const Error& err) {
    const auto* r = s3::replyOf(err);
    if (!r) return err;
    if (r->code == "NoSuchKey") return wrap(err, "that file is no longer in the bucket");
    if (r->code == "NoSuchBucket") return wrap(err, "the bucket is no longer on its store");
    if (r->code == "AccessDenied" || r->code == "InvalidAccessKeyId" || r->code == "SignatureDoesNotMatch")
        return wrap(err, "the store refused this bucket's key");
    return err;
}

// "" (the top) and "docs/" pass; "docs" fails.
Result<void> checkFolder(const std::string& folder) {
    if (folder.empty() || folder.ends_with('/')) return {};
    return fail(format("%s is not a folder", quoted(folder).c_str()));
}

// Works byte by byte on the UTF-8 text from safeFileName. Each flagged character becomes a single
// '-', and i skips its remaining bytes. For example, U+202E is E2 80 AE: c=E2, c1=80, c2=AE writes
// '-' and advances i by two more. Past the end c1 and c2 read as 0, so a cut-off sequence is
// copied as it is.
std::string bucketFileName(std::string_view element) {
    std::string in = safeFileName(element), out;
    for (size_t i = 0; i < in.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        unsigned char c1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        unsigned char c2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
        if (c == 0x7f) {
            out += '-';
        } else if (c == 0xc2 && c1 >= 0x80 && c1 <= 0x9f) { // U+0080..U+009F
            out += '-';
            i += 1;
        } else if ((c == 0xd8 && c1 == 0x9c) ||                                            // U+061C
                   (c == 0xe2 && c1 == 0x80 && (c2 == 0x8e || c2 == 0x8f ||               // U+200E, U+200F
                                                 (c2 >= 0xaa && c2 <= 0xae))) ||          // U+202A..U+202E
                   (c == 0xe2 && c1 == 0x81 && c2 >= 0xa6 && c2 <= 0xa9)) {              // U+2066..U+2069
            out += '-';
            i += c == 0xd8 ? 1 : 2;
        } else {
            out += char(c);
        }
    }
    return out;
}

// A name is one path element: not empty, without a slash, and neither "." nor "..".
Result<void> validName(const std::string& name) {
    if (name.empty()) return fail("give it a name");
    if (name.find('/') != std::string::npos) return fail("a name cannot hold a slash");
    if (name == "." || name == "..") return fail(format("%s cannot be a name", quoted(name).c_str()));
    return {};
}

// Computes the key a move goes to. The target is trimmed and its outer slashes dropped. A file
// moved to a path ending in "/" keeps its own name under it: "a/x.txt" to " docs/ " gives
// "docs/x.txt", and to "/" gives "x.txt". Each element must pass validName, so "a//b" fails. A
// folder's result gets its "/" back.
Result<std::string> moveTarget(const std::string& from, const std::string& to) {
    if (from.empty()) return fail("the top of a bucket cannot move");
    bool folder = from.ends_with('/');
    std::string t = trimBlanks(to);
    bool endedWithSlash = t.ends_with('/');
    size_t a = t.find_first_not_of('/');
    std::string stripped = a == std::string::npos ? "" : t.substr(a, t.find_last_not_of('/') - a + 1);
    std::string dest;
    if (!folder && endedWithSlash) {
        dest = stripped + "/" + lastElement(from);
        if (dest.starts_with('/')) dest.erase(0, 1);
    } else {
        dest = stripped;
    }
    if (dest.empty()) return fail("give it a path");
    size_t start = 0;
    while (true) {
        size_t slash = dest.find('/', start);
        std::string part = dest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty()) return fail("a path cannot have two slashes in a row");
        TRY(validName(part));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (folder) {
        dest += "/";
        // starts_with also catches a move onto itself: "a/" to "a" gives "a/".
        if (dest.starts_with(from)) return fail("a folder cannot move into itself");
    } else if (dest == from) {
        return fail("it is there already");
    }
    return dest;
}

Result<std::vector<s3::Object>> keysUnder(s3::Client& c, const std::string& store, const std::string& prefix,
                                          std::stop_token stop) {
    // Lists every object under the prefix within the tuning's list limits. A failure comes back as
    // a bucketError sentence.
    auto all = c.listAll(store, prefix, stop, bucketTuning().listLimits);
    if (!all) return fail(bucketError(all.error()));
    return all;
}

// A folder exists when any key starts with its prefix, so a one-item listing is enough. A file is
// checked with stat: NoSuchKey means false, and any other error fails.
Result<bool> bucketHas(s3::Client& c, const std::string& store, const std::string& key) {
    if (key.ends_with('/')) {
        auto page = c.list(store, key, "", "", 1);
        if (!page) return fail(bucketError(page.error()));
        return !page->objects.empty();
    }
    auto st = c.stat(store, key);
    if (st) return true;
    if (const auto* r = s3::replyOf(st.error()); r && r->code == "NoSuchKey") return false;
    return fail(bucketError(st.error()));
}

Result<void> copyKey(s3::Client& c, const std::string& store, const std::string& from, const std::string& to) {
    auto st = TRY(c.stat(store, from));
    // Objects up to the smaller of composeAbove and 5 GiB get a plain copy. Larger ones are
    // composed, with the source's content type and its metadata passed as x-amz-meta- headers.
    uint64_t limit = std::min(bucketTuning().composeAbove, kPlainCopyLimit);
    if (st.size <= limit) return c.copy(store, from, to);
    s3::Pairs headers;
    if (!st.contentType.empty()) headers.emplace_back("Content-Type", st.contentType);
    for (const auto& [k, v] : st.meta) headers.emplace_back("x-amz-meta-" + k, v);
    return c.compose(store, from, to, st.size, headers);
}

Removed removeKeys(s3::Client& c, const std::string& store, const std::vector<std::string>& keys,
                   std::stop_token stop) {
    int64_t failures = 0;
    std::optional<Error> first;
    // removeMany reports each failed key here. Only the count of failures and the first error are
    // kept.
    auto r = c.removeMany(store, keys, [&](const std::string&, const Error& why) {
        ++failures;
        if (!first) first = why;
    }, stop);
    if (!r) {
        // The call ended early (cancelled): nothing more is known to be removed.
        return Removed{0, r.error()};
    }
    // For example, 10 keys with 2 failures give a count of 8 and the first error wrapped as "2
    // could not be removed".
    if (failures == 0) return Removed{int64_t(keys.size()), std::nullopt};
    return Removed{int64_t(keys.size()) - failures,
                   wrap(bucketError(*first), format("%lld could not be removed", (long long)failures))};
}

Result<HostingBucketListing> bucketList(Vault& v, const std::string& id, const std::string& folder,
                                        const std::string& token) {
    TRY(checkFolder(folder));
    auto bs = TRY(bucketStore(v, id));
    // Fetches one page of up to 1000 entries with "/" as the delimiter, so subfolders arrive as
    // prefixes and only this level's files as objects. token continues an earlier page, and
    // page->next is handed back for the following one.
    auto page = bs.client->list(bs.bucket.storeName, folder, "/", token, 1000);
    if (!page) return fail(bucketError(page.error()));
    HostingBucketListing out{folder, {}, page->next};
    for (const auto& p : page->prefixes) {
        // With folder "docs/", prefix "docs/img/" gives the name "img". min guards against a
        // prefix shorter than the folder.
        std::string name = p.substr(std::min(folder.size(), p.size()));
        if (name.ends_with('/')) name.pop_back();
        out.Entries.push_back(HostingBucketEntry{p, name, true, 0, 0});
    }
    for (const auto& o : page->objects) {
        // Skips the folder's own marker object (the empty key that bucketNewFolder writes) so it
        // is not shown as an entry.
        if (o.key == folder) continue;
        out.Entries.push_back(
            HostingBucketEntry{o.key, o.key.substr(std::min(folder.size(), o.key.size())), false, int64_t(o.size), o.modified});
    }
    return out;
}

Result<std::string> bucketNewFolder(Vault& v, const std::string& id, const std::string& folder,
                                    const std::string& name) {
    // The name is trimmed before it is checked, so "docs/" with " img " gives the key "docs/img/".
    // If any key already starts with that prefix the call fails; otherwise an empty object marks
    // the folder.
    std::string n = trimBlanks(name);
    TRY(validName(n));
    TRY(checkFolder(folder));
    auto bs = TRY(bucketStore(v, id));
    std::string key = folder + n + "/";
    if (TRY(bucketHas(*bs.client, bs.bucket.storeName, key)))
        return fail(format("there is a folder named %s here already", n.c_str()));
    auto put = bs.client->putBytes(bs.bucket.storeName, key, "");
    if (!put) return fail(bucketError(put.error()));
    return key;
}

Result<int64_t> bucketMove(Vault& v, const std::string& id, const std::string& from, const std::string& to) {
    auto dest = TRY(moveTarget(from, to));
    auto bs = TRY(bucketStore(v, id));
    auto& c = *bs.client;
    const auto& store = bs.bucket.storeName;
    // For a folder destination, any key under it counts as already there.
    if (TRY(bucketHas(c, store, dest))) {
        std::string shown = dest;
        if (shown.ends_with('/')) shown.pop_back();
        return fail(format("%s is in the bucket already", shown.c_str()));
    }
    // Moves a folder key by key. All copies are made before anything is removed, so a failed copy
    // leaves the source whole and reports how far it got. An empty folder returns 0.
    if (from.ends_with('/')) {
        auto objects = TRY(keysUnder(c, store, from));
        std::vector<std::string> copied;
        for (size_t i = 0; i < objects.size(); ++i) {
            const auto& key = objects[i].key;
            // With from "a/" and dest "b/", key "a/x/y.txt" goes to "b/x/y.txt".
            auto r = copyKey(c, store, key, dest + key.substr(from.size()));
            if (!r)
                return fail(wrap(bucketError(r.error()),
                                 format("copied %zu of %zu files to %s, then", i, objects.size(), dest.c_str()))
                                .message() +
                            format(". Nothing was removed from %s", from.c_str()));
            copied.push_back(key);
        }
        if (copied.empty()) return 0;
        auto removed = removeKeys(c, store, copied);
        if (removed.err)
            return fail(wrap(*removed.err, format("copied every file to %s, but not all of them went from %s",
                                                  dest.c_str(), from.c_str())));
        return int64_t(copied.size());
    }
    // Moves a single file: copy, then remove the source; the result is 1.
    auto r = copyKey(c, store, from, dest);
    if (!r) return fail(bucketError(r.error()));
    auto rm = c.remove(store, from);
    if (!rm)
        return fail(wrap(bucketError(rm.error()),
                         format("copied to %s, but %s could not be removed", dest.c_str(), from.c_str())));
    return 1;
}

Result<int64_t> bucketDelete(Vault& v, const std::string& id, const std::vector<std::string>& keys) {
    auto bs = TRY(bucketStore(v, id));
    std::vector<std::string> all;
    // Every key is checked for "" before anything is listed, so a request naming the top of the
    // bucket removes nothing.
    for (const auto& k : keys) {
        if (k.empty()) return fail("the top of a bucket cannot be deleted here");
    }
    for (const auto& k : keys) {
        // A folder key expands to every object under it, its marker included.
        if (k.ends_with('/')) {
            auto objects = TRY(keysUnder(*bs.client, bs.bucket.storeName, k));
            for (auto& o : objects) all.push_back(std::move(o.key));
        } else {
            all.push_back(k);
        }
    }
    if (all.empty()) return 0;
    auto removed = removeKeys(*bs.client, bs.bucket.storeName, all);
    // On a partial failure only the error is returned; the count of keys that were removed is
    // dropped.
    if (removed.err) return fail(*removed.err);
    return removed.count;
}

Result<std::string> bucketLink(Vault& v, const std::string& id, const std::string& key, int64_t seconds) {
    if (seconds < 1 || seconds > 604800)
        return fail(format("a link works for a second up to a week, not %lld seconds", (long long)seconds));
    auto bs = TRY(bucketStore(v, id));
    // stat runs first, so a missing key fails with a sentence instead of yielding a link. The link
    // is signed against the vault's clock.
    auto st = bs.client->stat(bs.bucket.storeName, key);
    if (!st) return fail(bucketError(st.error()));
    auto url = bs.client->presignGet(bs.bucket.storeName, key, seconds, v.now());
    if (!url) return fail(bucketError(url.error()));
    return url;
}

Result<std::string> bucketFetchForOpen(Vault& v, const std::string& id, const std::string& key,
                                       const std::string& openDir) {
    auto bs = TRY(bucketStore(v, id));
    TRY(ensureDir(openDir, 0700));
    std::string dir;
    // Tries up to 100 random "bucket-" names. mkdir failing with EEXIST means a clash and another
    // try; any other error stops the fetch.
    for (int i = 0; i < 100 && dir.empty(); ++i) {
        std::string candidate = joinPath(openDir, "bucket-" + randomHex(8));
        if (::mkdir(candidate.c_str(), 0700) == 0) dir = candidate;
        else if (errno != EEXIST) return fail(format("making %s: %s", candidate.c_str(), errnoMessage(errno).c_str()));
    }
    if (dir.empty()) return fail("no free folder for the opened copy");
    std::string local = joinPath(dir, bucketFileName(lastElement(key)));
    // O_EXCL makes open fail rather than write over a file already at that path.
    int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail(format("creating %s: %s", local.c_str(), errnoMessage(errno).c_str()));
    std::optional<Error> writeErr;
    auto got = bs.client->get(bs.bucket.storeName, key, [&](std::string_view d) {
        // Loops over short writes and retries writes interrupted by EINTR.
        while (!d.empty()) {
            ssize_t n = ::write(fd, d.data(), d.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                writeErr = Error::make(format("writing %s: %s", local.c_str(), errnoMessage(errno).c_str()));
                // Returning false stops the download; the write error is kept for the report
                // below.
                return false;
            }
            d.remove_prefix(size_t(n));
        }
        return true;
    });
    // close is checked as well, since a write error can first show up at close.
    bool closed = ::close(fd) == 0;
    if (writeErr || !got || !closed) {
        ::unlink(local.c_str());
        ::rmdir(dir.c_str());
        if (writeErr) return fail(*writeErr);
        if (!got) return fail(bucketError(got.error()));
        return fail(format("closing %s: %s", local.c_str(), errnoMessage(errno).c_str()));
    }
    return local;
}

namespace {
// Maps running transfers by id. Every access goes through gTransfersMu.
std::mutex gTransfersMu;
std::map<std::string, std::stop_source> gTransfers;
} // namespace

void registerTransfer(const std::string& id, std::stop_source stop) {
    std::lock_guard lock(gTransfersMu);
    // A transfer registered with an id already in use replaces the old entry, and the old transfer
    // can then no longer be cancelled by id.
    gTransfers.insert_or_assign(id, std::move(stop));
}

void unregisterTransfer(const std::string& id, const std::stop_source& stop) {
    std::lock_guard lock(gTransfersMu);
    auto it = gTransfers.find(id);
    // A later transfer may have taken the id over: leave its entry.
    if (it != gTransfers.end() && it->second == stop) gTransfers.erase(it);
}

void cancelTransfer(const std::string& id) {
    std::lock_guard lock(gTransfersMu);
    // Only signals the transfer's stop state; the transfer notices through its stop_token. Unknown
    // ids are ignored.
    if (auto it = gTransfers.find(id); it != gTransfers.end()) it->second.request_stop();
}

} // namespace vesk
