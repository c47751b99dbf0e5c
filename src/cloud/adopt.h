// Adoption: the local projects made to match the account's cloud projects. Each owned cloud
// project is bound to the local project of its name (made when missing), duplicates of one name
// are folded into one, each project shared as editor or viewer gets a local project, member
// projects no longer listed are unbound, and projects deleted in the cloud lose their binding.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "cloud/client.h"
#include "cloud/records.h"
#include "store/config.h"

namespace vesk {

class Vault;
class cloudState;
struct cloudEventHooks;
struct cloudSyncSlots;

struct adoptionTally {
    int64_t adopted = 0;  // local projects made and bound
    int64_t pulled = 0;   // rows merged from duplicates
    int64_t removed = 0;  // local projects removed (deleted in the cloud)
    int64_t vanished = 0; // member projects unbound, no longer shared
    int64_t unbound = 0;  // local projects kept, unbound, their cloud project deleted
    std::vector<std::string> errors;
};

// Reads the master key and lists every project the user can see: either failing ends adoption
// with that error; everything else lands in the tally. st, when given, holds the pins of
// inviters' keys for shared projects.
Result<adoptionTally> adoptProjects(const cloudClient& c, configStore& store, Vault* v, bool includeOwned,
                                    cloudState* st = nullptr);
void adoptOwnedProjects(const cloudClient& c, configStore& store, Vault* v, const std::string& master,
                        const std::vector<cloudProject>& owned, adoptionTally& tally);
void adoptSharedProjects(const cloudClient& c, configStore& store, const std::string& master,
                         const std::string& priv, adoptionTally& tally, const std::vector<cloudProject>& shared,
                         cloudState* st = nullptr);
// "Api (Ann)", else "Api (2)" … "Api (99)", else "Api (<first 8 of the cloud id>)".
std::string sharedProjectName(const cloudClient& c, configStore& store, const std::string& name,
                              const cloudProject& cp);
std::optional<Project> memberProjectFor(configStore& store, const std::string& cloudID);
bool localNameTaken(configStore& store, const std::string& name);
int64_t markVanishedMemberProjects(configStore& store, const std::set<std::string>& listed);

// What merging one duplicate brought.
struct mergeOutcome {
    int64_t changed = 0;
    // Why the duplicate must stay in the cloud (something of it did not arrive here); empty
    // when everything it holds is here.
    std::vector<std::string> left;
};
Result<mergeOutcome> mergeItemsInto(const cloudClient& c, Vault& v, const std::string& localID,
                                    const std::string& key, const std::string& cloudID, const std::string& ownerID);

// A project shared with this user, for its settings page: the user's role and who owns it
// (display name, else e-mail; empty when the cloud does not say, as after it stopped being
// shared).
struct CloudSharedProject {
    std::string role, owner;
    bool shared = false; // still shared with this user
};
inline auto recordFields(const CloudSharedProject*) {
    using R = CloudSharedProject;
    return rec::fields(rec::req("role", &R::role), rec::req("owner", &R::owner), rec::req("shared", &R::shared));
}
Result<CloudSharedProject> cloudSharedProject(cloudState& st, const std::string& localID);

// Fills the adoption slot of the manual sync.
void fillAdoptionSlots(cloudSyncSlots& s);
// The shared-project refresh of the event stream (adoptShared and afterAdopt).
void wireAdoption(cloudState& st, cloudEventHooks& hooks);

} // namespace vesk
