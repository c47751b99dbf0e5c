// The cloud sync against the cloud stand-in (Node): a pass with nothing to do (CPU time is this
// process's own, the stand-in being another process), 10,000 secrets pushed in 100 batches with
// the process's peak memory beside the vault's size, and a pull of 10,000 items applied.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "base/ids.h"
#include "base/json_record.h"
#include "base/text.h"
#include "cloud/adopt.h"
#include "cloud/sync.h"
#include "cloud_world.h"
#include "library/documents.h"
#include "store/crypto.h"
#include "store/keyring.h"
#include "store/secrets.h"
#include "store/vault.h"

namespace sync_bench {

using namespace vesk;

// The cloud world with the account's encryption set up, and computers named "Bench <name>".
struct World : bench::CloudWorld {
    // The value setUpEncryption returns; the adoption benchmark seals each new cloud project's key
    // with it through gcmSeal.
    std::string master;

    World() : CloudWorld("sync-bench") { master = setUpEncryption(); }
    // Each computer lives in its own directory under the world's and carries the display name
    // "Bench <name>".
    bench::Computer computer(const std::string& name) { return bench::computer(dir + "/" + name, "Bench " + name); }
};

using bench::pass;
using bench::peakKB;

void BM_IdlePass(benchmark::State& state) {
    World w;
    auto pc = w.computer("idle");
    // Fifty secrets are put first, so the idle pass runs over a project that has items.
    for (int i = 0; i < 50; ++i) (void)putSecret(*pc.vault, pc.project.id, "K" + std::to_string(i), "v", "");
    if (auto r = pass(pc, true); r.error) return state.SkipWithError(r.error->message().c_str());
    (void)pass(pc, false); // our own items come back once
    // Items listings are counted from here on; each timed pass must send exactly one, so the
    // growth must equal the number of passes.
    int64_t before = w.requests("GET /v1/projects/:p/items");
    int64_t passes = 0;
    for (auto _ : state) {
        auto r = pass(pc, false);
        // A timed pass that pushes or pulls anything ends the benchmark with an error, since it
        // would no longer be a pass with nothing to do.
        if (r.error || r.summary.pushed || r.summary.pulled) return state.SkipWithError("the pass had work to do");
        ++passes;
    }
    if (w.requests("GET /v1/projects/:p/items") - before != passes)
        state.SkipWithError("an idle pass sent more than one items request");
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond);

void BM_Push10000Secrets(benchmark::State& state) {
    // With Iterations(1) the body runs once; building the world and the 10,000 secrets is paused
    // so only the push pass is timed.
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        auto pc = w.computer("push");
        (void)pass(pc, true);
        // Large values, so that holding the whole vault in memory would show in the peak.
        std::string value(2000, 'v');
        (void)pc.vault->db().writeTransaction([&]() -> Result<void> {
            // All 10,000 puts run inside one write transaction; at 2,000 bytes each the values
            // come to about 19.5 MB.
            for (int i = 0; i < 10000; ++i) (void)putSecret(*pc.vault, pc.project.id, "K" + std::to_string(i), value, "");
            return {};
        });
        // POST and peak-memory readings are taken before the timed pass, so both counters cover
        // only that pass.
        int64_t posts = w.requests("POST /v1/projects/:p/items");
        int64_t peakBefore = peakKB();
        state.ResumeTiming();
        auto r = pass(pc, false);
        state.PauseTiming();
        if (r.error || r.summary.pushed != 10000) state.SkipWithError("not every secret was pushed");
        // 10,000 items in exactly 100 POST requests, an average of 100 items a batch.
        if (w.requests("POST /v1/projects/:p/items") - posts != 100) state.SkipWithError("not 100 batches");
        // peakKB gives a high-water mark, so this is how far the pass raised it, shown beside
        // 10000 × 2000 / 1024 ≈ 19,531 kB of secret values.
        state.counters["peak_growth_kB"] = static_cast<double>(peakKB() - peakBefore);
        state.counters["vault_values_kB"] = 10000.0 * 2000 / 1024;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Push10000Secrets)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Pull10000Items(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        // Computer a puts 10,000 secrets in one transaction and pushes them untimed, so the cloud
        // holds the items b will pull.
        auto a = w.computer("pa");
        (void)pass(a, true);
        (void)a.vault->db().writeTransaction([&]() -> Result<void> {
            for (int i = 0; i < 10000; ++i) (void)putSecret(*a.vault, a.project.id, "K" + std::to_string(i), "v", "");
            return {};
        });
        (void)pass(a, false);
        auto b = w.computer("pb");
        (void)b.config->updateProject(b.project.id, [&](Project& q) -> Result<void> {
            q.name = a.project.name;
            return {};
        });
        state.ResumeTiming();
        auto r = pass(b, true);
        state.PauseTiming();
        if (r.error || r.summary.pulled != 10000) state.SkipWithError("not every item was applied");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Pull10000Items)->Unit(benchmark::kMillisecond)->Iterations(1);

// A 200 MB document goes up from one computer and comes down on another: the file is resealed a
// piece at a time, so the process's peak memory grows by a fixed buffer, not by the file.
void BM_Document200MB(benchmark::State& state) {
    // 200 MiB, written as 200 pieces of 1 MiB.
    constexpr int64_t kSize = 200LL << 20;
    std::string problem;
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        auto a = w.computer("da");
        (void)pass(a, true);
        // The document's sealed file, written in pieces as the library would have it.
        std::string rowID = vaultID(), fileID = vaultID();
        // The sealed file goes where documentFilePath puts this row's file, and its folders are
        // created before it is opened.
        std::string path = *documentFilePath(*a.vault, rowID, fileID);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // A running SHA-256 of the plain bytes, compared at the end with the hash of what the
        // second computer decrypts.
        Sha256Stream want;
        {
            FILE* f = std::fopen(path.c_str(), "wb");
            auto seal = *a.vault->sealStream();
            // The file is laid out as the nonce, the sealed pieces, then the tag; the reader below
            // takes 12 and 16 bytes for the two ends.
            std::fwrite(seal.nonce().data(), 1, seal.nonce().size(), f);
            std::string piece(1 << 20, '\0'), out;
            for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(piece.size())) {
                // Every 8-byte slot holds the piece's offset and the first byte its index, so
                // pieces differ; for the third piece the offset is 2,097,152 and the first byte 2.
                for (size_t i = 0; i < piece.size(); i += 8) std::memcpy(piece.data() + i, &done, sizeof done);
                piece[0] = static_cast<char>(done >> 20);
                want.update(piece);
                out.clear();
                (void)seal.update(piece, out);
                std::fwrite(out.data(), 1, out.size(), f);
            }
            std::string tag = *seal.finishSeal();
            std::fwrite(tag.data(), 1, tag.size(), f);
            std::fclose(f);
        }
        Json files = Json::array({{{"id", fileID}, {"name", "big.bin"}, {"mime", "application/octet-stream"},
                                   {"size", kSize}, {"savedAt", 1}}});
        (void)a.vault->db().exec("INSERT INTO documents (id, project_id, doc_id, title, url, source, files, seen_at, "
                                 "created_at, updated_at, dirty, client_id) VALUES (?, ?, ?, 'Big', '', 'file', ?, 1, 1, "
                                 "1, 1, ?)",
                                 {SqlArg(rowID), SqlArg(a.project.id), SqlArg("file-" + rowID), SqlArg(dumpJson(files)),
                                  SqlArg(rowID)});
        auto b = w.computer("db");
        (void)b.config->updateProject(b.project.id, [&](Project& q) -> Result<void> {
            q.name = a.project.name;
            return {};
        });
        // Peak memory before both passes; the upload from a and the download onto b are timed
        // together, and the growth must stay within 64 MiB.
        int64_t before = peakKB();
        state.ResumeTiming();
        auto up = pass(a, false);
        auto down = pass(b, true);
        state.PauseTiming();
        int64_t growthKB = peakKB() - before;
        state.counters["peak_growth_kB"] = static_cast<double>(growthKB);
        state.counters["file_MB"] = static_cast<double>(kSize >> 20);
        state.counters["peak_kB"] = static_cast<double>(peakKB());
        auto docs = listDocuments(*b.vault, b.project.id);
        if (up.error || down.error || !up.summary.errors.empty()) {
            problem = "the document did not travel";
        } else if (!docs || docs->size() != 1 || docs->front().files.size() != 1) {
            problem = "the second computer has no document";
        } else {
            // The copy on the second computer, opened a piece at a time.
            std::string got = *documentFilePath(*b.vault, docs->front().id, docs->front().files[0].id);
            FILE* f = std::fopen(got.c_str(), "rb");
            std::string nonce(12, '\0'), piece(1 << 20, '\0'), plain;
            size_t total = f ? std::fread(nonce.data(), 1, 12, f) : 0;
            Sha256Stream have;
            auto open = b.vault->openStream(nonce);
            // Bytes between the 12-byte nonce and the 16-byte tag; they are read and opened at
            // most 1 MiB at a time, so the reader holds one piece at once.
            int64_t left = static_cast<int64_t>(std::filesystem::file_size(got)) - 28;
            // A file that did not open, a short nonce or a failed openStream leave ok false and
            // skip the reading.
            bool ok = f && total == 12 && open.has_value();
            while (ok && left > 0) {
                size_t n = static_cast<size_t>(std::min<int64_t>(left, piece.size()));
                ok = std::fread(piece.data(), 1, n, f) == n;
                plain.clear();
                ok = ok && open->update(std::string_view(piece.data(), n), plain).has_value();
                have.update(plain);
                left -= static_cast<int64_t>(n);
            }
            std::string tag(16, '\0');
            // The tag is read only after every ciphertext byte, and finishOpen must accept it
            // before the hashes are compared.
            ok = ok && std::fread(tag.data(), 1, 16, f) == 16 && open->finishOpen(tag).has_value();
            if (f) std::fclose(f);
            // The bound 64 * 1024 kB is 64 MiB against a 200 MiB file; problem is kept and
            // reported after the loop.
            if (!ok || have.finish() != want.finish()) problem = "the second computer's copy differs";
            else if (growthKB > 64 * 1024) problem = format("peak memory grew by %lld kB", static_cast<long long>(growthKB));
        }
        state.ResumeTiming();
    }
    if (!problem.empty()) state.SkipWithError(problem.c_str());
}
BENCHMARK(BM_Document200MB)->Unit(benchmark::kMillisecond)->Iterations(1);

// Adoption of 500 owned cloud projects, 20 of them duplicates of another's name in other case,
// each duplicate holding one secret: one listing, and per duplicate one read of its items and
// one deletion.
void BM_Adopt500With20Duplicates(benchmark::State& state) {
    std::string problem;
    for (auto _ : state) {
        state.PauseTiming();
        World w;
        cloudClient c;
        // Makes one cloud project: a random 32-byte key seals the name metadata and master seals
        // the key; the reply's id and the key are returned together.
        auto make = [&](const std::string& name) {
            std::string key = randomBytes(32);
            Json body = {{"name", name},
                         {"description", ""},
                         {"name_ct", base64Encode(*sealMetadata(key, name, "", "", 0))},
                         {"wrapped_pk", base64Encode(*gcmSeal(w.master, key))},
                         {"shareable", true}};
            Json reply;
            (void)c.doWith("POST", "/v1/projects", &body, &reply);
            std::string id;
            getField(reply, "id", id);
            return std::pair{id, key};
        };
        auto secret = [&](const std::pair<std::string, std::string>& p, const std::string& cid) {
            // One secret item sealed under the project's key, with client id cid and key "K"
            // followed by cid.
            Json items = {{"items", Json::array({Json(*sealedItem(p.second, "secret", cid,
                                                                  {{"key", "K" + cid}, {"value", "v"}}))})}};
            (void)c.doWith("POST", "/v1/projects/" + p.first + "/items", &items, nullptr);
        };
        // Both projects of a name hold a secret, so whichever is the duplicate brings one row.
        for (int i = 0; i < 480; ++i) {
            auto p = make("Project " + std::to_string(i));
            if (i < 20) secret(p, "a" + std::to_string(i));
        }
        // These 20 names match "Project 0" to "Project 19" but for case, giving 500 cloud projects
        // that the checks below expect to become 480 adopted projects with 20 rows pulled.
        for (int i = 0; i < 20; ++i) secret(make("PROJECT " + std::to_string(i)), "b" + std::to_string(i));
        std::string d = w.dir + "/adopt";
        auto config = std::move(*newConfigStore(d + "/config.json"));
        auto vault = *openVault({.dir = d});
        // Request counts before adoption: afterwards exactly one project listing and, per
        // duplicate, one item read and one deletion, 20 of each.
        int64_t lists = w.requests("GET /v1/projects"), reads = w.requests("GET /v1/projects/:p/items"),
                deletes = w.requests("DELETE /v1/projects/:p");
        state.ResumeTiming();
        auto t = adoptProjects(c, *config, vault.get(), true);
        state.PauseTiming();
        if (!t) problem = t.error().message();
        else if (t->adopted != 480 || t->pulled != 20 || !t->errors.empty())
            problem = format("%lld projects made and %lld rows merged (480 and 20 wanted)%s%s",
                             static_cast<long long>(t->adopted), static_cast<long long>(t->pulled),
                             t->errors.empty() ? "" : "; ", t->errors.empty() ? "" : t->errors.front().c_str());
        else if (w.requests("GET /v1/projects") - lists != 1) problem = "more than one listing";
        else if (w.requests("GET /v1/projects/:p/items") - reads != 20 ||
                 w.requests("DELETE /v1/projects/:p") - deletes != 20)
            problem = "not one merge and one deletion per duplicate";
        state.ResumeTiming();
    }
    if (!problem.empty()) state.SkipWithError(problem.c_str());
}
BENCHMARK(BM_Adopt500With20Duplicates)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace sync_bench
