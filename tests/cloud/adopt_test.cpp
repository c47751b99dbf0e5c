// Adoption against the stand-in: owned duplicates folded into one (and kept while something of
// them did not arrive), a shared project beside a local one of the same name, a member project
// that vanishes and comes back, and a shared project its owner deletes.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "boards/backfill.h"
#include "cloud/adopt.h"
#include "cloud/backfill.h"
#include "cloud/docsync.h"
#include "cloud/events.h"
#include "library/documents.h"
#include "library/notes.h"
#include "store/projects.h"
#include "store/secrets.h"
#include "sync_world.h"

namespace vesk::test {
namespace {

using nlohmann::json;

// Names are grouped by their folded form and matched by sameName: the two must agree, also where
// lower-casing and folding part ways (a final sigma).
TEST(AdoptNames, GroupingAndLocalMatchFoldAlike) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Cases: letter case alone does not part names. Capital sigma matches both the final and the
    // medial lower sigma. ß is not expanded to SS. A trailing space makes a different name.
    for (auto c : std::vector<Case>{{"Api", "API", true},
                                    {"ΟΔΟΣ", "οδος", true},
                                    {"οδος", "οδοσ", true},
                                    {"Straße", "STRASSE", false},
                                    {"Api", "Api ", false}}) {
        EXPECT_EQ(sameName(c.a, c.b), c.same) << c.a << " / " << c.b;
        // Grouping uses foldedName and matching uses sameName, so both must give the same answer,
        // or a group could match no local project.
        EXPECT_EQ(foldedName(c.a) == foldedName(c.b), c.same) << c.a << " / " << c.b;
    }
}

class AdoptTest : public SyncWorld {
protected:
    // Returns a copy of the first project with exactly this name.
    std::optional<Project> named(Computer& pc, const std::string& name) {
        for (const auto& p : pc.config->projects())
            if (p.name == name) return p;
        return std::nullopt;
    }
    // Also false when the id is not listed at all.
    bool deletedInCloud(const std::string& cloudID) {
        auto list = listProjects(syncClient());
        for (const auto& cp : *list)
            if (cp.id == cloudID) return cp.deleted;
        return false;
    }
    // Seals a secret record under the given project key with cid as its client id and a fixed
    // updated_at.
    pushItem secretItem(const std::string& key, const std::string& cid, const std::string& name) {
        return *sealedItem(key, "secret", cid,
                           {{"id", cid}, {"key", name}, {"value", "v-" + name}, {"updated_at", iso(1000)}});
    }
    int64_t secrets(Computer& pc, const std::string& projectID) {
        // Counts the secrets rows this computer's vault holds for the project.
        auto rows = pc.vault->db().query("SELECT COUNT(*) FROM secrets WHERE project_id = ?", {SqlArg(projectID)});
        return (*rows)[0].integer(0);
    }
};

TEST_F(AdoptTest, OwnedDuplicatesFoldIntoOneProject) {
    struct Case {
        const char* what;
        const char* localName; // a local project present before adoption; empty: none
    };
    for (const auto& c : std::vector<Case>{{"no local project", ""}, {"a local project in other case", "API"}}) {
        SCOPED_TRACE(c.what);
        cloud->admin("POST", "/reset");
        token = signInAs("bob@example.com");
        master = keysFor();
        // Each case gets its own computer name, so the second case does not see the first case's
        // local data.
        Computer pc = computer(std::string("pc-") + (c.localName[0] ? "local" : "none"), "");
        if (c.localName[0]) {
            ASSERT_TRUE(pc.config->createProject(c.localName, ""));
        }

        std::string k1(32, '1'), k2(32, '2');
        std::string a = cloudProjectNamed("Api", k1), b = cloudProjectNamed("api", k2);
        // The lexically smaller id is kept and the other is folded into it. dupKey is the key the
        // duplicate was created with.
        std::string keeper = std::min(a, b), dup = std::max(a, b);
        std::string dupKey = dup == a ? k1 : k2;
        // The only secret lives in the duplicate, so finding it locally proves the duplicate was
        // pulled.
        writeItems(dup, {secretItem(dupKey, "s-dup", "ONLY_IN_DUP")});

        auto t = adoptProjects(syncClient(), *pc.config, pc.vault.get(), true);
        ASSERT_TRUE(t) << t.error().message();
        EXPECT_TRUE(t->errors.empty()) << t->errors.front();
        // A local project named "API" is bound to the keeper, so nothing is adopted. Without one,
        // a single project is adopted under the keeper's name. pulled counts the one duplicate.
        EXPECT_EQ(t->adopted, c.localName[0] ? 0 : 1);
        EXPECT_EQ(t->pulled, 1);
        auto bound = named(pc, c.localName[0] ? c.localName : (keeper == a ? "Api" : "api"));
        ASSERT_TRUE(bound);
        EXPECT_EQ(bound->cloudProjectId, keeper);
        EXPECT_TRUE(bound->cloudSync);
        EXPECT_EQ(pc.config->projects().size(), 1u);
        EXPECT_EQ(secrets(pc, bound->id), 1);
        EXPECT_TRUE(deletedInCloud(dup));
        EXPECT_FALSE(deletedInCloud(keeper));

        // The merged row reaches the keeper with the next full sync.
        auto r = syncProject(syncClient(), *pc.config, *pc.vault, true, *pc.config->findProject(bound->id));
        ASSERT_FALSE(r.error) << r.error->message();
        bool there = false;
        for (const auto& it : itemsOf(keeper)) there = there || it["client_id"] == "s-dup";
        EXPECT_TRUE(there);
    }
}

// A duplicate's document blob streams into its sealed file as the pull fetches it: a blob far
// larger than its record says costs this process a few buffers, not the blob twice over.
TEST_F(AdoptTest, DuplicateDocumentBlobStreamsIntoItsFile) {
    Computer pc = computer("pc", "");
    std::string k1(32, '1'), k2(32, '2');
    std::string a = cloudProjectNamed("Api", k1), b = cloudProjectNamed("Api", k2);
    std::string dup = std::max(a, b), dupKey = dup == a ? k1 : k2;
    std::string blob = vaultID(), file = vaultID();
    // 160 MiB of sealed blob, made and sent piece by piece.
    constexpr int64_t kPlain = 160ll << 20;
    auto sealer = GcmStream::sealer(dupKey);
    ASSERT_TRUE(sealer);
    // The first bytes sent are the nonce; after that, 1 MiB pieces are sealed only when the upload
    // asks for more.
    std::string pending = sealer->nonce(), piece(1 << 20, 'x');
    int64_t left = kPlain;
    size_t at = 0;
    bool sealed = false;
    // Pull callback for the upload. It copies up to len pending bytes and returns the count. When
    // pending is used up it seals the next piece, or after the last piece the final tag, and then
    // returns 0 to end. It returns -1 if sealing fails.
    auto source = [&](char* buf, size_t len) -> long {
        while (at == pending.size()) {
            if (sealed) return 0;
            pending.clear();
            at = 0;
            if (left > 0) {
                size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece.size())));
                if (!sealer->update(std::string_view(piece.data(), n), pending)) return -1;
                left -= static_cast<int64_t>(n);
            } else {
                pending = *sealer->finishSeal();
                sealed = true;
            }
        }
        size_t n = std::min(len, pending.size() - at);
        std::memcpy(buf, pending.data() + at, n);
        at += n;
        return static_cast<long>(n);
    };
    // The sealed blob is the plaintext plus 28 bytes for nonce and tag.
    ASSERT_TRUE(syncClient().putRawFrom("/v1/projects/" + dup + "/blobs/" + blob, kPlain + 28, source));
    // The record claims 10 bytes while the blob is 160 MiB, the mismatch the pull must not trust.
    json files = json::array({{{"id", file}, {"name", "big.bin"}, {"mime", "application/octet-stream"}, {"size", 10},
                               {"blobId", blob}, {"savedAt", 1}}});
    writeItems(dup, {*sealedItem(dupKey, "document", "d-big",
                                 {{"id", "d-big"}, {"doc_id", "file-big"}, {"title", "Big"}, {"source", "file"},
                                  {"files", files}, {"updated_at", iso(1000)}})});

    // ru_maxrss is the process's peak resident size, counted in KiB on Linux, so 64 * 1024 is 64
    // MiB.
    auto peakKiB = [] {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        return static_cast<int64_t>(u.ru_maxrss);
    };
    int64_t before = peakKiB();
    auto t = adoptProjects(syncClient(), *pc.config, pc.vault.get(), true);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->errors.empty()) << t->errors.front();
    EXPECT_LT(peakKiB() - before, 64 * 1024) << "the blob was held in memory";
    auto docs = listDocuments(*pc.vault, named(pc, "Api")->id);
    ASSERT_EQ(docs->size(), 1u);
    auto path = documentFilePath(*pc.vault, docs->front().id, file);
    ASSERT_TRUE(path);
    // The file holds the sealed bytes, so its size is kPlain + 28, not the 10 the record states.
    EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(*path)), kPlain + 28) << "the sealed file holds the whole blob";
}

TEST_F(AdoptTest, SwitchedOffProjectAndExcludedIdsAreLeftAlone) {
    Computer pc = computer("pc", "");
    std::string k1(32, '1'), k2(32, '2');
    std::string a = cloudProjectNamed("Api", k1), b = cloudProjectNamed("Api", k2);
    auto local = pc.config->createProject("Api", "");
    // Bound to one of the two duplicates but switched off, so the pair must not be folded. The
    // excluded project must not be adopted.
    ASSERT_TRUE(pc.config->updateProject(local->id, [&](Project& q) -> Result<void> {
        q.cloudProjectId = std::min(a, b);
        q.cloudSync = false;
        return {};
    }));
    std::string other = cloudProjectNamed("Other", k1);
    ASSERT_TRUE(pc.config->setCloudExcluded(other, true));
    auto t = adoptProjects(syncClient(), *pc.config, pc.vault.get(), true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->adopted, 0);
    EXPECT_FALSE(deletedInCloud(a));
    EXPECT_FALSE(deletedInCloud(b));
    EXPECT_FALSE(named(pc, "Other"));
    EXPECT_FALSE(pc.config->findProject(local->id)->cloudSync);
}

TEST_F(AdoptTest, DuplicateStaysWhileOneOfItsFilesDidNotArrive) {
    Computer pc = computer("pc", "");
    std::string k1(32, '1'), k2(32, '2');
    std::string a = cloudProjectNamed("Api", k1), b = cloudProjectNamed("Api", k2);
    std::string keeper = std::min(a, b), dup = std::max(a, b);
    std::string dupKey = dup == a ? k1 : k2;
    std::string blob = vaultID(), file = vaultID();
    // The blob is sealed under the duplicate's key, which only the duplicate's record can open.
    ASSERT_EQ(cloud->request("PUT", "/v1/projects/" + dup + "/blobs/" + blob, *gcmSeal(dupKey, "only copy"), token,
                             "application/octet-stream")
                  .status,
              200);
    json files = json::array({{{"id", file}, {"name", "a.txt"}, {"mime", "text/plain"}, {"size", 9}, {"blobId", blob},
                               {"savedAt", 1}}});
    writeItems(dup, {*sealedItem(dupKey, "document", "d-dup",
                                 {{"id", "d-dup"}, {"doc_id", "file-x"}, {"title", "Spec"}, {"source", "file"},
                                  {"files", files}, {"updated_at", iso(1000)}})});
    // This fault has no count, so every blob download fails until the faults are deleted below.
    fault({{"method", "GET"}, {"path", "/v1/projects/*/blobs/*"}, {"status", 500}});

    auto t = adoptProjects(syncClient(), *pc.config, pc.vault.get(), true);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->errors.size(), 1u);
    EXPECT_EQ(t->errors[0], "duplicate of Api kept in the cloud: 1 file(s) of document d-dup did not download");
    EXPECT_FALSE(deletedInCloud(dup));
    EXPECT_EQ(itemsOf(dup).size(), 1u);
    // The local project exists, but a document with a missing file is not written at all.
    EXPECT_TRUE(listDocuments(*pc.vault, named(pc, "Api")->id)->empty()) << "no half document";

    cloud->admin("DELETE", "/faults");
    t = adoptProjects(syncClient(), *pc.config, pc.vault.get(), true);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->errors.empty()) << t->errors.front();
    EXPECT_TRUE(deletedInCloud(dup));
    auto local = named(pc, "Api");
    auto docs = listDocuments(*pc.vault, local->id);
    ASSERT_EQ(docs->size(), 1u);
    ASSERT_EQ(docs->front().files.size(), 1u);
    // An empty blobId marks the file as stored locally and still waiting to be uploaded.
    EXPECT_TRUE(docs->front().files[0].blobId.empty()) << "uploaded again under the keeper's key";
    EXPECT_EQ(*readFileCapped(*unsealDocumentFile(*pc.vault, docs->front().id, docs->front().files[0])), "only copy");
    auto r = syncProject(syncClient(), *pc.config, *pc.vault, true, *local);
    ASSERT_FALSE(r.error) << r.error->message();
    auto up = *listDocuments(*pc.vault, local->id);
    ASSERT_FALSE(up.front().files[0].blobId.empty());
    // The blob the sync uploaded opens with the keeper's key, so the file now belongs to the
    // keeper.
    auto again = cloud->request("GET", "/v1/projects/" + keeper + "/blobs/" + up.front().files[0].blobId, "", token);
    EXPECT_EQ(*gcmOpen(keeper == a ? k1 : k2, again.body), "only copy");
}

// Another member's note in an owned duplicate stays where it was written, and so does the duplicate.
TEST_F(AdoptTest, DuplicateWithAnotherMembersNoteStays) {
    Computer pc = computer("pc", "");
    std::string k1(32, '1'), k2(32, '2');
    std::string a = cloudProjectNamed("Api", k1), b = cloudProjectNamed("Api", k2);
    std::string dup = std::max(a, b);
    std::string dupKey = dup == a ? k1 : k2;
    // Carol writes a note with the duplicate's key through the admin route, so the item's author
    // is not the signed-in Bob.
    cloud->user("carol@example.com");
    auto note = readableItem(dupKey, "note", "n-carol", {{"id", "n-carol"}, {"name", "From Carol"}, {"content", "c"}});
    ASSERT_TRUE(note);
    cloud->admin("POST", "/projects/" + dup + "/items",
                 {{"author", "carol@example.com"}, {"items", json::array({json::parse(dumpJson(Json(*note)))})}});

    auto t = adoptProjects(syncClient(), *pc.config, pc.vault.get(), true);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->errors.size(), 1u);
    // Adoption reports why the duplicate stays, keeps it and its note in the cloud, and brings no
    // copy of the note to the local Api.
    EXPECT_EQ(t->errors[0], "duplicate of Api kept in the cloud: note n-carol was written by another member");
    EXPECT_FALSE(deletedInCloud(dup));
    auto local = named(pc, "Api");
    ASSERT_TRUE(local);
    EXPECT_TRUE(listNotes(*pc.vault, local->id)->empty());
}

// Ann owns Api and shares it with Bob, who already has a local Api.
class SharedAdoptTest : public AdoptTest {
protected:
    // Points the data folder at one user and resets the keychain, so keychain reads and writes go
    // to that user's folder.
    void use(const std::string& folder) {
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        resetKeychainForTests();
    }
    void SetUp() override {
        AdoptTest::SetUp();
        // AdoptTest::SetUp already chose Bob's folder; it is saved so use() can switch back to it.
        bobDir = getenv("XDG_DATA_HOME");
        annDir = home() + "/ann-data";
        use(annDir);
        // The padded display name shows up trimmed in the project name "Api (Ann)" and in the
        // owner field.
        auto ann = cloud->admin("POST", "/users", {{"email", "ann@example.com"}, {"display_name", " Ann "}});
        annToken = ann["token"];
        ASSERT_TRUE(keychainWrite(kCloudSessionItem, annToken));
        // master is saved and restored around keysFor, so master keeps Bob's value while annMaster
        // holds Ann's.
        std::string bobMaster = master;
        annMaster = keysFor();
        master = bobMaster;
        pk = std::string(32, 'k');
        // name_ct holds the name and description sealed with the project key; Bob's adopted copy
        // reads its description from it.
        Json body = {{"name", "Api"},
                     {"description", "the API"},
                     {"name_ct", base64Encode(*sealMetadata(pk, "Api", "the API", "", 0))},
                     {"wrapped_pk", base64Encode(*gcmSeal(annMaster, pk))},
                     {"shareable", true}};
        auto made = cloud->request("POST", "/v1/projects", body.dump(), annToken);
        ASSERT_EQ(made.status, 201) << made.body;
        sharedID = made.json()["id"];
        auto c = newConfigStore(annDir + "/config.json");
        annConfig = std::move(*c);
        auto p = annConfig->createProject("Api", "");
        ASSERT_TRUE(annConfig->updateProject(p->id, [&](Project& q) -> Result<void> {
            q.cloudSync = true;
            q.cloudProjectId = sharedID;
            return {};
        }));
        annState = makeState(annConfig.get());
        // Ann's public key is taken while her folder is active, before share() switches back to
        // Bob, and is then pinned on Bob's computer so her hand-off box is accepted.
        std::string annPublic = *x25519Public(*privateKey());
        share();
        bob = computer("bob-pc", "");
        ASSERT_TRUE(bob.config->createProject("Api", ""));
        // Bob has compared fingerprints with Ann and confirmed her key.
        ASSERT_TRUE(bob.config->setPinnedKey(ann["user_id"].get<std::string>(), annPublic));
    }
    // Invites Bob as editor, Bob accepts, Ann's computer hands the key over.
    void share() {
        // The hand-off runs from Ann's folder, so the box is sealed with her key pair. Bob's
        // folder is active again afterwards.
        use(annDir);
        auto invite = cloud->admin("POST", "/invites", {{"project_id", sharedID}, {"email", "bob@example.com"}, {"role", "editor"}});
        cloud->admin("POST", "/invites/" + invite["id"].get<std::string>() + "/accept");
        handoffPendingInvites(*annState);
        use(bobDir);
    }
    // Runs adoption with Bob's config and vault.
    Result<adoptionTally> adopt() { return adoptProjects(syncClient(), *bob.config, bob.vault.get(), false); }

    std::string bobDir, annDir, annToken, annMaster, pk, sharedID;
    std::unique_ptr<configStore> annConfig;
    std::unique_ptr<cloudState> annState;
    Computer bob;
};

TEST_F(SharedAdoptTest, SharedProjectBesideALocalOneIsNamedForItsOwner) {
    auto t = adopt();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(t->errors.empty()) << t->errors.front();
    EXPECT_EQ(t->adopted, 1);
    // Bob already has a local Api, so the shared one is named with the owner's display name in
    // parentheses. Role and description come from the cloud, and the local Api stays unbound.
    auto shared = named(bob, "Api (Ann)");
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->cloudProjectId, sharedID);
    EXPECT_EQ(shared->role, "editor");
    EXPECT_EQ(shared->description, "the API");
    EXPECT_TRUE(shared->cloudSync);
    EXPECT_TRUE(named(bob, "Api")->cloudProjectId.empty());

    // Taken names go on to numbers.
    std::string name = sharedProjectName(syncClient(), *bob.config, "Api", listProjectsAll(syncClient())->at(0));
    EXPECT_EQ(name, "Api (2)");
}

TEST_F(SharedAdoptTest, VanishedMemberProjectIsKeptAndReboundWhenItReturns) {
    ASSERT_TRUE(adopt());
    std::string localID = named(bob, "Api (Ann)")->id;
    // A secret written straight into the vault lets the test check that the local data outlives
    // losing membership.
    ASSERT_TRUE(bob.vault->db().exec("INSERT INTO secrets (id, project_id, key, value, created_at, updated_at) VALUES "
                                     "(?, ?, 'KEEP', X'00', 1, 1)",
                                     {SqlArg(vaultID()), SqlArg(localID)}));

    cloud->admin("POST", "/members/remove", {{"project_id", sharedID}, {"email", "bob@example.com"}});
    auto t = adopt();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->vanished, 1);
    auto kept = bob.config->findProject(localID);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->cloudSync);
    EXPECT_TRUE(kept->cloudProjectId.empty());
    // The former cloud id is kept aside, so a later share can find this project again; the role is
    // kept as well.
    EXPECT_EQ(kept->unsharedCloudProjectId, sharedID);
    EXPECT_EQ(kept->role, "editor");
    EXPECT_EQ(secrets(bob, localID), 1);

    share();
    t = adopt();
    ASSERT_TRUE(t);
    // Sharing again rebinds the same local project: nothing is adopted, the kept id is cleared and
    // the project count stays at two.
    EXPECT_EQ(t->adopted, 0);
    auto back = bob.config->findProject(localID);
    EXPECT_TRUE(back->cloudSync);
    EXPECT_EQ(back->cloudProjectId, sharedID);
    EXPECT_TRUE(back->unsharedCloudProjectId.empty());
    EXPECT_EQ(bob.config->projects().size(), 2u);
}

TEST_F(SharedAdoptTest, SharedProjectDeletedByItsOwnerIsUnboundAndKept) {
    ASSERT_TRUE(adopt());
    std::string localID = named(bob, "Api (Ann)")->id;
    ASSERT_TRUE(bob.vault->db().exec("INSERT INTO secrets (id, project_id, key, value, created_at, updated_at) VALUES "
                                     "(?, ?, 'KEEP', X'00', 1, 1)",
                                     {SqlArg(vaultID()), SqlArg(localID)}));
    cloud->admin("POST", "/projects/" + sharedID + "/delete");
    auto t = adopt();
    ASSERT_TRUE(t);
    // The owner's deletion does not delete Bob's copy: removed stays 0 and the project keeps its
    // secret, only unbound.
    EXPECT_EQ(t->removed, 0);
    auto kept = bob.config->findProject(localID);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->cloudSync);
    EXPECT_TRUE(kept->cloudProjectId.empty());
    EXPECT_EQ(secrets(bob, localID), 1);
}

TEST_F(SharedAdoptTest, StreamRefreshAdoptsAndThePageNamesRoleAndOwner) {
    auto bobState = makeState(bob.config.get());
    // The host callbacks point the hooks at Bob's vault and count wake-ups.
    bobState->host.vault = [this]() -> Result<Vault*> { return bob.vault.get(); };
    int woke = 0;
    bobState->host.wake = [&] { ++woke; };
    cloudEventHooks hooks;
    wireEventSync(*bobState, hooks);
    ASSERT_TRUE(hooks.adoptShared && hooks.afterAdopt);
    // adoptShared reports whether anything changed. afterAdopt wakes the host once and emits
    // vault:changed; a second adoption finds nothing new.
    auto changed = hooks.adoptShared();
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_TRUE(*changed);
    hooks.afterAdopt();
    EXPECT_EQ(woke, 1);
    auto names = eventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "vault:changed"), names.end());
    EXPECT_FALSE(*hooks.adoptShared()) << "nothing new the second time";

    auto local = named(bob, "Api (Ann)");
    ASSERT_TRUE(local);
    // Role and owner come from the cloud, and the owner is shown by the trimmed display name.
    auto info = cloudSharedProject(*bobState, local->id);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->role, "editor");
    EXPECT_EQ(info->owner, "Ann");
    EXPECT_TRUE(info->shared);
}

// A member's sync converts only the board, with the key handed over to the member.
TEST_F(SharedAdoptTest, MemberSyncConvertsTheBoardOnly) {
    // Installs the board conversion and clears earlier attempts so this sync tries it. The step is
    // unset after the sync so later tests are not affected.
    installBoardBackfill();
    forgetBackfillAttempts();
    ASSERT_TRUE(adopt());
    auto sealed = [&](const json& j) { return base64Encode(*gcmSeal(pk, j.dump())); };
    // The board row has no plaintext name, only the sealed name_ct. After Bob's sync, Ann reads
    // the name in plain.
    auto rows = cloud->admin("POST", "/projects/" + sharedID + "/board-rows",
                             {{"boards", json::array({{{"name", nullptr}, {"description", nullptr},
                                                       {"name_ct", sealed({{"name", "Roadmap"}})}}})}});
    writeItems(sharedID, {*sealedItem(pk, "note", "old-note", {{"id", "old-note"}, {"name", "Old"}})});
    auto member = *named(bob, "Api (Ann)");
    auto r = syncProject(syncClient(), *bob.config, *bob.vault, false, member);
    setBackfillBoardStep(nullptr);
    ASSERT_FALSE(r.error) << r.error->message();
    auto boards = cloud->request("GET", "/v1/projects/" + sharedID + "/boards", "", annToken).json();
    EXPECT_EQ(boards["boards"][0]["name"], "Roadmap");
    auto items = cloud->request("GET", "/v1/projects/" + sharedID + "/items", "", annToken).json();
    // The old note is left with null content, so the member's sync converted only the board.
    for (const auto& it : items["items"])
        EXPECT_TRUE(it["content"].is_null()) << "a member leaves notes as they are";
    // A non-zero vaultSplitBackfilledAt records that the conversion ran for this project.
    EXPECT_GT(bob.config->findProject(member.id)->vaultSplitBackfilledAt, 0);
}

} // namespace
} // namespace vesk::test
