// Browser pairing: a browser signed in to the cloud's web app asks for the master key; the user
// types the code the browser shows, and the key goes to the browser sealed to its pair key.
#pragma once

#include <string>

#include "base/error.h"

namespace vesk {

class cloudState;

// One pairing_request event: asks the user (vesk:pairing-request) when the cloud lists the
// request as pending for this device; each id at most once in 15 minutes.
void handlePairingRequest(cloudState& st, const std::string& requestID);
// Seals the master key to the browser whose code was typed; only for a request shown here,
// with the key that was shown.
Result<void> ApprovePairing(cloudState& st, const std::string& code);

// The code as sent: trimmed, every remaining space removed.
std::string pairingCode(const std::string& typed);

} // namespace vesk
