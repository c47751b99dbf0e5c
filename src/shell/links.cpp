#include "shell/links.h"

#include "base/json_record.h"
#include "base/text.h"
#include "shell/app.h"

namespace vesk {

// Sent to the page when a verify link arrives and no sign-in handler is set.
const char* const kNoSignInPending =
    "No sign-in is waiting for this link on this computer. Start signing in from Vesk, then open the link from the newest e-mail.";

// Paths compare with one trailing '/' ignored.
static bool pathIs(const std::string& path, std::string_view want) {
    std::string_view p = path;
    // The size check keeps a lone "/" intact, and "/verify/" matches "/verify".
    if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p == want;
}

void App::handleURL(const std::string& link) {
    {
        std::lock_guard lock(linkMu_);
        // started_ is read under linkMu_, and routing happens only after the lock is released.
        if (!started_) {
            // Only the newest link waits; the page's FrontendReady (or the end of start-up, when
            // the page was ready first) replays it.
            pendingURL_ = link;
            return;
        }
    }
    route(link);
}

void App::route(const std::string& link) {
    auto parsed = parseURL(link);
    // Unparseable links and other schemes are ignored, as are unknown hosts below.
    if (!parsed || parsed->scheme != "vesk") return;
    const ParsedURL& u = *parsed;
    if (u.host == "auth" && pathIs(u.path, "/verify")) {
        std::string token = u.queryValue("token");
        if (token.empty()) return;
        if (links.verifySignIn) links.verifySignIn(token);
        else emit("vesk:cloud-signin-error", Json(kNoSignInPending));
    } else if (u.host == "card") {
        // Card and document handlers run on a spawned task with their own copy of the link.
        if (links.card) spawn([this, link] { links.card(link); });
    } else if (u.host == "document") {
        if (links.document) spawn([this, link] { links.document(link); });
    } else if (u.host == "db") {
        if (pathIs(u.path, "/conn")) {
            std::string id = u.queryValue("id");
            // Empty ids or paths are ignored. The handlers run on this thread and their results
            // are discarded.
            if (!id.empty() && links.dbConn) (void)links.dbConn(id);
        } else if (pathIs(u.path, "/file")) {
            std::string path = u.queryValue("path");
            if (!path.empty() && links.dbFile) (void)links.dbFile(path);
        }
    }
}

} // namespace vesk
