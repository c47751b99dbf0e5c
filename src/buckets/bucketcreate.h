// Making a bucket on the hosting service: the service makes its key in the cluster and hands it
// over sealed to a key pair made for that one request (a NaCl sealed box); the key is opened here
// and saved in the project's Buckets. The private half of the pair is kept sealed in the vault
// until the bucket is saved, so a call that failed after the service made the bucket can be run
// again and still open its key.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/record.h"

namespace vesk {

class Vault;

struct hostingBucketCreateIn {
    std::string name;
    std::string environment;
    std::string bucket;
    std::string prefix;
    std::string project;
    std::string directory;
};
inline auto recordFields(const hostingBucketCreateIn*) {
    using R = hostingBucketCreateIn;
    return rec::fields(
        rec::req("name", &R::name, "The app."), rec::req("environment", &R::environment, "production or staging."),
        rec::opt("bucket", &R::bucket,
                 "Its name within the app: 1 to 20 lowercase letters, digits and dashes. files unless given."),
        rec::opt("prefix", &R::prefix,
                 "What its variables' names start with. BUCKET unless given, so the app finds BUCKET_NAME, "
                 "BUCKET_ENDPOINT, BUCKET_REGION, BUCKET_ACCESS_KEY_ID and BUCKET_SECRET_ACCESS_KEY."),
        rec::opt("project", &R::project,
                 "The Vesk project whose Buckets keep its key. The project owning the directory unless given."),
        rec::opt("directory", &R::directory,
                 "Resolves the project when project is not given. The current directory unless given."));
}

struct hostingBucketOut {
    std::string app;
    std::string environment;
    std::string bucket;
    std::string store_name;
    std::string endpoint;
    std::string region;
    std::vector<std::string> variables;
    std::string saved_as;
    std::string note;
};
inline auto recordFields(const hostingBucketOut*) {
    using R = hostingBucketOut;
    return rec::fields(rec::req("app", &R::app), rec::req("environment", &R::environment),
                       rec::req("bucket", &R::bucket), rec::req("store_name", &R::store_name),
                       rec::req("endpoint", &R::endpoint), rec::req("region", &R::region),
                       rec::req("variables", &R::variables), rec::req("saved_as", &R::saved_as),
                       rec::req("note", &R::note));
}

// The tool's description for agents.
extern const char* const kBucketCreateDescription;

// What the create call needs of its surroundings; the hosting client and the project lookup
// plug in here.
struct BucketCreateDeps {
    // The project's id and name from the input's project and directory.
    std::function<Result<std::pair<std::string, std::string>>(const std::string& project, const std::string& directory)>
        resolveProject;
    // A function making one JSON request below /v1/hosting (body null: none) and returning the
    // reply object; its error when the client cannot be made (not signed in).
    std::function<Result<std::function<Result<Json>(const std::string& method, const std::string& path, const Json& body)>>()>
        client;
    // Waits that long; false when the call's context ended first (then ctxError says why).
    std::function<bool(std::chrono::seconds)> sleep;
    std::function<Error()> ctxError;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// vault null: the vault did not open.
Result<hostingBucketOut> hostingBucketCreate(Vault* vault, const BucketCreateDeps& deps, const hostingBucketCreateIn& in);

} // namespace vesk
