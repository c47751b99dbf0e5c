/*
 * Makes a hosting bucket for one app environment and stores its S3 credentials in the vault.
 * hostingBucketCreate either resumes an earlier attempt from the hosting_bucket_pending table or
 * makes a fresh libsodium key pair. For a fresh pair it seals the private half with the vault,
 * records it in that table and posts the public half to the service. It then polls the bucket
 * until the service reports it ready with for_mac, opens that sealed box with the pair and hands
 * the credentials to saveBucket. Only after the save succeeds is the pending row dropped and the
 * service asked to delete its copy for this computer.
 */
#include "buckets/bucketcreate.h"

#include <sodium.h>

#include "base/json_record.h"
#include "base/text.h"
#include "buckets/bucketvault.h"
#include "cloud/client.h"
#include "store/vault.h"

namespace vesk {

// Text handed to agents as the tool's description; nothing in this file reads it.
const char* const kBucketCreateDescription =
    "Add a bucket to an app's environment for the files the app keeps: uploads, images, exports. The bucket is "
    "S3-compatible, so any S3 SDK works with the variables the app receives: BUCKET_NAME, BUCKET_ENDPOINT, "
    "BUCKET_REGION, BUCKET_ACCESS_KEY_ID and BUCKET_SECRET_ACCESS_KEY, or the same names under another prefix; a "
    "deployed environment restarts with them. Its key is made in the cluster and reaches this bucket only; it comes "
    "to this computer sealed to it, is kept in the project's Buckets and is never seen by the service's API. Its "
    "files are private: hand them out through signed links that expire. A bucket costs by use, so an empty one "
    "costs nothing: quote the expected storage and requests with hosting_quote and tell the user first. Staging and "
    "production each have their own. The call waits until the bucket is made.";

namespace {

// Together with kPoll this allows about a hundred status requests, one every three seconds for
// five minutes, before the wait gives up.
constexpr auto kDeadline = std::chrono::seconds(300);
constexpr auto kPoll = std::chrono::seconds(3);

// The service's view of the bucket, filled by readRecord from each reply; forMac holds the base64
// sealed credentials and stays empty until the service has them.
struct BucketRecord {
    std::string name;
    std::string status;
    std::vector<std::string> variables;
    std::string forMac;
};

// Keys missing from the reply keep their earlier values.
void readRecord(const Json& j, BucketRecord& r) {
    // A reply that is not an object changes nothing, so polling keeps the last known state.
    if (!j.is_object()) return;
    if (auto it = j.find("name"); it != j.end() && it->is_string()) r.name = it->get<std::string>();
    if (auto it = j.find("status"); it != j.end() && it->is_string()) r.status = it->get<std::string>();
    if (auto it = j.find("for_mac"); it != j.end() && it->is_string()) r.forMac = it->get<std::string>();
    // The variable list is replaced as a whole, and only when the reply carries an array;
    // non-string items are dropped.
    if (auto it = j.find("variables"); it != j.end() && it->is_array()) {
        r.variables.clear();
        for (const auto& v : *it)
            if (v.is_string()) r.variables.push_back(v.get<std::string>());
    }
}

// Fields of the decrypted credential object; any that are absent or not strings come out empty.
struct Creds {
    std::string bucket, endpoint, region, accessKeyId, secretAccessKey;
};

// The one-time key pairs of calls not finished yet, sealed with the vault key.
void migratePending(Vault& v) {
    (void)v.db().exec(R"(CREATE TABLE IF NOT EXISTS hosting_bucket_pending (
        project_id TEXT NOT NULL,
        app TEXT NOT NULL,
        environment TEXT NOT NULL,
        asked TEXT NOT NULL,
        bucket TEXT NOT NULL,
        public_key BLOB NOT NULL,
        private_key BLOB NOT NULL,
        created_at INTEGER NOT NULL,
        PRIMARY KEY (project_id, app, environment, asked)
    ))");
}

// One resumable attempt; publicKey holds the raw stored bytes and privateKey is already opened
// with the vault.
struct Pending {
    std::string bucket; // the service's name, once the create reply came
    std::string publicKey, privateKey;
};

// Looks up the attempt keyed by project, app, environment and the name the caller asked for. No
// row, a failed query or a private key that will not open all give nullopt, which makes the caller
// start over with a new pair.
std::optional<Pending> loadPending(Vault& v, const std::string& project, const hostingBucketCreateIn& in) {
    migratePending(v);
    auto rows = v.db().query("SELECT bucket, public_key, private_key FROM hosting_bucket_pending WHERE project_id = ? "
                             "AND app = ? AND environment = ? AND asked = ?",
                             {project, in.name, in.environment, in.bucket});
    if (!rows || rows->empty()) return std::nullopt;
    auto priv = v.open((*rows)[0].text(2));
    if (!priv) return std::nullopt;
    return Pending{(*rows)[0].text(0), (*rows)[0].text(1), *priv};
}

// Errors are ignored; a leftover row is overwritten by the next attempt's INSERT OR REPLACE.
void dropPending(Vault& v, const std::string& project, const hostingBucketCreateIn& in) {
    (void)v.db().exec("DELETE FROM hosting_bucket_pending WHERE project_id = ? AND app = ? AND environment = ? AND asked = ?",
                      {project, in.name, in.environment, in.bucket});
}

// Opens the anonymous sealed box with this request's own key pair and parses the JSON inside it.
Result<Creds> openForMac(const std::string& forMac, const std::string& pub, const std::string& priv) {
    auto sealed = base64Decode(forMac);
    if (!sealed) return fail(wrap(sealed.error(), "the bucket's key for this computer"));
    // The size check keeps the length computation below from underflowing.
    if (sealed->size() < crypto_box_SEALBYTES)
        return fail("the bucket's key for this computer does not open with the key it was sealed to");
    // A sealed box carries crypto_box_SEALBYTES (48) bytes of overhead, so a 148-byte box opens to
    // 100 bytes of JSON.
    std::string plain(sealed->size() - crypto_box_SEALBYTES, '\0');
    if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                             reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(),
                             reinterpret_cast<const unsigned char*>(pub.data()),
                             reinterpret_cast<const unsigned char*>(priv.data())) != 0)
        return fail("the bucket's key for this computer does not open with the key it was sealed to");
    auto j = TRY(parseJson(plain));
    if (!j.is_object()) return fail("the bucket's key for this computer is not a JSON object");
    // Missing or non-string members read as empty strings rather than failing.
    auto text = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return Creds{text("bucket"), text("endpoint"), text("region"), text("access_key_id"), text("secret_access_key")};
}

// For app web, environment staging and bucket files this gives
// /apps/web/environments/staging/buckets/files, with each segment passed through
// escapePathSegment. An empty bucket gives the collection path used for the POST.
std::string bucketPath(const hostingBucketCreateIn& in, const std::string& bucket) {
    return "/apps/" + escapePathSegment(in.name) + "/environments/" + escapePathSegment(in.environment) + "/buckets" +
           (bucket.empty() ? "" : "/" + escapePathSegment(bucket));
}

} // namespace

Result<hostingBucketOut> hostingBucketCreate(Vault* vault, const BucketCreateDeps& deps, const hostingBucketCreateIn& in) {
    // Checked before the vault, so a missing environment is reported even when the keychain
    // failed.
    if (in.environment.empty()) return fail("say which environment the bucket is for: production or staging");
    if (!vault) return fail("vault unavailable (keychain access failed)");
    auto [projectId, projectName] = TRY(deps.resolveProject(in.project, in.directory));
    auto call = TRY(deps.client());
    // libsodium must be initialised before key generation. The function-local static runs
    // sodium_init once per process, thread-safely under C++ static initialisation rules, and its
    // result is ignored.
    static const int sodiumReady = sodium_init();
    (void)sodiumReady;

    BucketRecord rec;
    std::string pub, priv;
    bool resumed = false;
    // A call that failed after the service made the bucket left its key pair here: go on with it.
    if (auto pending = loadPending(*vault, projectId, in); pending && !pending->bucket.empty()) {
        if (auto reply = call("GET", bucketPath(in, pending->bucket), Json())) {
            // rec.name is set first, so a reply lacking name still leaves the pending name in
            // place.
            rec.name = pending->bucket;
            readRecord(*reply, rec);
            pub = pending->publicKey;
            priv = pending->privateKey;
            resumed = true;
        }
    }
    if (!resumed) {
        pub.assign(crypto_box_PUBLICKEYBYTES, '\0');
        priv.assign(crypto_box_SECRETKEYBYTES, '\0');
        crypto_box_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(priv.data()));
        auto sealedPriv = TRY(vault->seal(priv));
        migratePending(*vault);
        // The row is written before the POST with an empty bucket, so the sealed private half
        // exists before the service can seal anything to the public half.
        TRY(vault->db().exec("INSERT OR REPLACE INTO hosting_bucket_pending (project_id, app, environment, asked, bucket, "
                             "public_key, private_key, created_at) VALUES (?, ?, ?, ?, '', ?, ?, ?)",
                             {projectId, in.name, in.environment, in.bucket, blob(pub), blob(sealedPriv), vault->now()}));
        // The public key travels base64-encoded as mac_key; the service seals the credentials to
        // it.
        Json body = {{"name", in.bucket}, {"prefix", in.prefix}, {"mac_key", base64Encode(pub)}};
        auto reply = TRY(call("POST", bucketPath(in, ""), body));
        // The reply's name is then written into the pending row, errors ignored. That name is what
        // lets a later run resume this attempt.
        readRecord(reply, rec);
        (void)vault->db().exec("UPDATE hosting_bucket_pending SET bucket = ? WHERE project_id = ? AND app = ? AND "
                               "environment = ? AND asked = ?",
                               {rec.name, projectId, in.name, in.environment, in.bucket});
    }
    // The loop ends only when status is ready and forMac is non-empty. The deadline is checked
    // before each sleep, and a cancelled sleep returns the context's error. A failed GET returns
    // at once, leaving the pending row for a later run.
    auto deadline = deps.now() + kDeadline;
    while (!(rec.status == "ready" && !rec.forMac.empty())) {
        if (deps.now() > deadline)
            return fail("the bucket service did not make the bucket in time; its key for this computer cannot be "
                        "opened after this, so delete the bucket on the Hosting page and make it again");
        if (!deps.sleep(kPoll)) return fail(deps.ctxError());
        auto next = TRY(call("GET", bucketPath(in, rec.name), Json()));
        readRecord(next, rec);
    }
    // Opening needs the same pair whose public half was sent, whether fresh or resumed.
    auto creds = TRY(openForMac(rec.forMac, pub, priv));

    // saved_as joins app, environment and bucket name with single blanks, e.g. "web staging
    // files"; note starts empty.
    hostingBucketOut out{in.name, in.environment, rec.name, creds.bucket, creds.endpoint, creds.region, rec.variables,
                         in.name + " " + in.environment + " " + rec.name, ""};
    auto saved = saveBucket(*vault, creds.accessKeyId, creds.secretAccessKey,
                            HostingSavedBucket{.projectId = projectId, .name = out.saved_as, .app = in.name,
                                               .environment = in.environment, .bucket = rec.name,
                                               .storeName = creds.bucket, .endpoint = creds.endpoint,
                                               .region = creds.region});
    // A failed save returns before dropPending, so the pair survives and a rerun can still open
    // the credentials.
    if (!saved) return fail(wrap(saved.error(), format("saving the bucket in %s's Buckets", projectName.c_str())));
    dropPending(*vault, projectId, in);
    out.note = "The bucket's key is in the project's Buckets, in the vault, and the app finds the bucket in its "
               "variables. Its files are private: hand them out through signed links that expire.";
    // Deleting the service's sealed copy is best effort: its failure is appended to the note
    // instead of failing the call.
    if (auto del = call("DELETE", bucketPath(in, rec.name) + "/for-device", Json()); !del)
        out.note += " vesk-api still holds the key sealed to this computer, which nothing but this call could open: " +
                    del.error().message();
    return out;
}

} // namespace vesk
