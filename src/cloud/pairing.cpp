/*
 * Handles browser pairing on the desktop side, in two steps that share st.pairShown under
 * st.pairMu. handlePairingRequest checks a pushed request id against the cloud's pending list for
 * this device, records the request's 32-byte pair key, brings the main window forward and emits
 * vesk:pairing-request with the key's fingerprint. ApprovePairing later takes the typed code,
 * learns from the service which request and key it belongs to, and seals the master key only when
 * that request was shown here with that same key. st.pairings.noteOnce and forgetOnce keep an id
 * from being handled twice while it is being asked about, and free it again when the attempt goes
 * nowhere.
 */
#include "cloud/pairing.h"

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/account.h"
#include "store/boxcrypto.h"

namespace vesk {

namespace {

// Yields an empty string when getField does not fill the field, so a missing id never matches a
// real request id.
std::string pairingText(const Json& j, const char* key) {
    std::string v;
    getField(j, key, v);
    return v;
}

constexpr size_t kMinPairingBox = 92;

} // namespace

// Only the space character is removed inside the code: "  AB CD\n" gives "ABCD", while a tab in
// the middle stays.
std::string pairingCode(const std::string& typed) {
    std::string out;
    for (char c : trimSpace(typed))
        if (c != ' ') out += c;
    return out;
}

void handlePairingRequest(cloudState& st, const std::string& requestID) {
    if (requestID.empty()) return;
    // A false from noteOnce means the id is already being handled; every path below that does not
    // show the request calls forgetOnce, so a later event for the same id can try again.
    if (!st.pairings.noteOnce(requestID, st.now())) return;
    std::string device = st.host.config ? st.host.config->cloudDeviceID() : std::string();
    cloudClient c{.timeout = std::chrono::seconds(30)};
    auto pending = pairingPending(c, device);
    if (!pending) {
        // A failed listing frees the id, so the next event for it asks the cloud again.
        st.pairings.forgetOnce(requestID);
        logLine("pairing request", pending.error().message());
        return;
    }
    for (const Json& p : *pending) {
        if (pairingText(p, "id") != requestID) continue;
        auto key = base64Decode(pairingText(p, "pair_pub"));
        // The break falls through to forgetOnce below, exactly as if the id were not listed at
        // all.
        if (!key || key->size() != 32) break; // a request without a usable key is not asked about
        {
            std::lock_guard lock(st.pairMu);
            // The key is stored before the event goes out, so an approval that arrives right after
            // the prompt already finds it.
            st.pairShown[requestID] = *key;
        }
        if (st.host.focusMain) st.host.focusMain();
        Json ev = {{"id", requestID},
                   {"client", pairingText(p, "client")},
                   {"label", pairingText(p, "label")},
                   {"createdAt", pairingText(p, "created_at")},
                   {"expiresAt", pairingText(p, "expires_at")},
                   {"fingerprint", keyFingerprint(*key)}};
        st.emit("vesk:pairing-request", &ev);
        return;
    }
    st.pairings.forgetOnce(requestID);
}

Result<void> ApprovePairing(cloudState& st, const std::string& typed) {
    std::string code = pairingCode(typed);
    if (code.empty()) return fail("enter the code shown in the browser");
    if (storedSessionToken().empty()) return fail("sign in to Vesk Cloud first");
    auto master = masterKey();
    if (!master) return fail("unlock the cloud vault on this computer first");
    std::string priv = TRY(privateKey());
    std::string pub = TRY(x25519Public(priv));
    cloudClient c{.timeout = std::chrono::seconds(30)};
    // The service, not this computer, maps the typed code to a request id and the browser's pair
    // key.
    auto [id, pairPub] = TRY(pairingApprove(c, code));
    // The service names the request the code belongs to; the key goes only to a request the
    // user was shown here, and only to the key that was shown with it.
    {
        std::lock_guard lock(st.pairMu);
        auto shown = st.pairShown.find(id);
        if (shown == st.pairShown.end())
            return fail("this code belongs to a pairing request that Vesk did not show on this computer, so nothing "
                        "was shared. Start the pairing again in the browser and approve it when Vesk asks");
        if (shown->second != pairPub)
            return fail("the browser's pairing key changed after Vesk showed the request, so nothing was shared. "
                        "Start the pairing again in the browser");
    }
    std::string box = TRY(boxSeal(priv, pub, pairPub, *master, "pairing-mk"));
    // The box is split at byte 64 below, so anything shorter than kMinPairingBox is refused before
    // it is sent.
    if (box.size() < kMinPairingBox) return fail("box is too short");
    // The first 64 bytes of the box and the rest travel as two separate parts of the fulfilment.
    TRY(pairingFulfill(c, id, box.substr(64), box.substr(0, 64)));
    st.pairings.forgetOnce(id);
    std::lock_guard lock(st.pairMu);
    // Once the id is erased, approving the same code again fails as a request that was never
    // shown.
    st.pairShown.erase(id);
    return {};
}

} // namespace vesk
