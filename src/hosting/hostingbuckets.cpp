#include "hosting/hostingbuckets.h"

#include "base/cancel.h"
#include "base/json_record.h"
#include "hosting/hostingclient.h"

namespace vesk {

BucketCreateDeps hostingBucketDeps(const HostingToolHost& h) {
    BucketCreateDeps deps;
    auto resolve = h.resolveProject;
    deps.resolveProject = [resolve](const std::string& p, const std::string& d)
        -> Result<std::pair<std::string, std::string>> {
        Project project = TRY(resolve(p, d));
        return std::pair{project.id, project.name};
    };
    deps.client = []() -> Result<std::function<Result<Json>(const std::string&, const std::string&, const Json&)>> {
        cloudClient c = TRY(hostingClient());
        return [c](const std::string& method, const std::string& path, const Json& body) {
            return hostingCallWith(c, method, path, body.is_null() ? nullptr : &body);
        };
    };
    std::stop_token stop = h.stop;
    deps.sleep = [stop](std::chrono::seconds d) { return bool(sleepCtx(stop, d)); };
    deps.ctxError = [] { return errCancelled; };
    deps.now = [] { return std::chrono::steady_clock::now(); };
    return deps;
}

} // namespace vesk
