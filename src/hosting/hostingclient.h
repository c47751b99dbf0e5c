// The hosting client: the access probe, the hosting-on flag, JSON requests under /v1/hosting
// with the stored cloud session, paths built from escaped segments, and the waits every hosting
// call shares (their pause and deadlines set once per process, shorter in tests).
//
//   auto client = TRY(hostingClient());
//   Json app = TRY(hostingCall("GET", "/apps/" + escapePathSegment(name)));
//   std::string path = TRY(hostingPathFromPage("/apps/shop/environments/production?tail=10"));
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "cloud/client.h"

namespace vesk {

class Vault;

// The process-wide hosting-on flag: false at start, set by HostingAvailable.
std::atomic<bool>& hostingOn();

// Whether the signed-in account has hosting: false without a session (nothing sent); one GET of
// /v1/hosting/account with a 5 s time-out otherwise.
Result<bool> hostingAccess();
// hostingAccess, remembered in hostingOn when it did not fail.
Result<bool> HostingAvailable();

// "Vesk is not signed in to Vesk Cloud. Sign in under Settings, Cloud, then try again"
extern const Error errHostingNotSignedIn;

// A cloud client for hosting requests (30 s per request), or errHostingNotSignedIn.
Result<cloudClient> hostingClient();
// One JSON request under /v1/hosting; body sent as JSON when not null. The reply must be a JSON
// object.
Result<Json> hostingCall(std::string_view method, std::string_view path, const Json* body = nullptr);
Result<Json> hostingCallWith(const cloudClient& c, std::string_view method, std::string_view path,
                             const Json* body = nullptr);

// "/apps/<app>/environments/<environment>", both escaped as one path segment.
std::string envPath(std::string_view app, std::string_view environment);

// A page-given path made safe: split at "/", each segment percent-decoded and escaped again as
// one segment; dot segments (in any encoding), backslashes and malformed escapes are refused
// with "invalid hosting path %q". The query, when there is one, is kept as given.
Result<std::string> hostingPathFromPage(std::string_view path);

// The page's pass-through: GET, POST, PATCH or DELETE under /v1/hosting; the reply's JSON text
// (empty for DELETE).
Result<std::string> HostingRequest(std::string_view method, std::string_view path, std::string_view body);

// The waits of the hosting calls. Tests shorten them with setHostingTimings.
struct HostingTimings {
    Duration pause = std::chrono::seconds(3);           // between two looks
    Duration buildWait = std::chrono::minutes(30);      // a build
    Duration rolloutWait = std::chrono::seconds(180);   // a rollout
    Duration settleWait = std::chrono::seconds(300);    // a database or bucket
    Clock* clock = nullptr;                             // the system clock when null
};
HostingTimings hostingTimings();
void setHostingTimings(const HostingTimings& t);
// The hosting clock's now.
SysTime hostingNow();
// Waits d, or returns errCancelled as soon as stop is requested.
Result<void> sleepCtx(std::stop_token stop, Duration d);

// One usable vault secret.
struct hostingSecret {
    std::string id;
    std::string value;
};
// The enabled secrets of a project, the Global project's riding along (a project's own secret
// wins over a Global one of the same key); rows whose value does not open are left out.
Result<std::map<std::string, hostingSecret>> hostingSecrets(Vault& v, std::string_view projectId,
                                                            std::string_view globalId);

// An error that reads "<err's text><suffix>" and still answers is() and find() as err does.
Error withNote(const Error& err, std::string suffix);

} // namespace vesk
