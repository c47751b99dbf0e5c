// What the documents page calls: thumbnails through the real programs (and counting stand-ins),
// adding dropped files, opening files and links through a recording xdg-open, and document links.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "library/docpreview.h"
#include "library/docsave.h"
#include "library/documents.h"
#include "library/bound/documents.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/config.h"
#include "store/vault.h"
#include "support/app_fixture.h"
#include "support/test_env.h"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPageDoc = "6f1c0a52-8e0b-4f7e-9a51-3b2c1d0e9f88";

// A PNG of w×h pixels of one colour.
std::string pngOf(int w, int h);
// A one-page PDF.
std::string pdfOf();

class DocumentsPageTest : public AppTest {
protected:
    // The scripts and PATH are set before startApp, so the App it starts finds the recording
    // xdg-open in bin ahead of any system one.
    void SetUp() override {
        AppTest::SetUp();
        bin = home() + "/bin";
        fs::create_directories(bin);
        opened = home() + "/opened.log";
        // A recording xdg-open first on the PATH: one line per call.
        script("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + opened + "\n");
        // bin comes first so its scripts shadow programs of the same name; anything else still
        // resolves from /usr/bin and /bin.
        keep("PATH", bin + ":/usr/bin:/bin");
        keep("SHELL", "/bin/bash");
        ASSERT_NO_FATAL_FAILURE(startApp());
        project = app->config->createProject("Site", "")->id;
    }
    // Writes an executable script into bin and returns its full path, so a test can hand it
    // straight to the preview options or rely on the PATH lookup.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = bin + "/" + name;
        test::writeFile(path, body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // A thumbnailer that logs each run (and how many run at once) and writes a tiny PNG.
    void countingThumbnailer(const std::string& extra = "") {
        // Each run appends one line to runs. The extra text runs next, before the output is
        // written. The loop leaves the last argument in $last, and the PNG goes there, or to
        // $last.png when that name does not end in .png.
        runs = home() + "/runs.log";
        std::string s = "#!/bin/sh\necho run >> " + runs + "\n" + extra +
                        "for last; do :; done\ncase \"$last\" in *.png) out=\"$last\";; *) out=\"$last.png\";; esac\n"
                        "printf 'PNG' > \"$out\"\n";
        std::string p = script("thumb", s);
        // Both kinds of thumbnail go through the same script, so runCount counts PDF and image
        // runs alike.
        app->previews->options.pdfProgram = p;
        app->previews->options.imageProgram = p;
        app->previews->options.sandbox = false; // the stand-in lives outside the sandbox's view
    }
    // Each run adds "run\n", so the split leaves an empty last piece, hence the minus one. Two
    // runs give three pieces and a count of 2; a missing log reads as one empty piece, giving 0.
    int runCount() { return int(splitString(test::readFile(runs), '\n').size()) - 1; }
    // Adds data as a file document in the test's project. A failed add is reported with its
    // message before the result is dereferenced.
    DocumentMeta add(const std::string& name, const std::string& data) {
        auto d = addDocumentFile(v(), project, name, name, "", "", data);
        EXPECT_TRUE(d) << d.error().message();
        return *d;
    }
    // Asks for the first file's thumbnail. A data URL or "" means none, while "?" marks a failed
    // call, so an error never passes as an empty preview.
    std::string preview(const DocumentMeta& d) {
        auto r = call("DocumentPreview", {d.id, d.files.at(0).id});
        EXPECT_TRUE(r) << r.error().message();
        return r ? r->get<std::string>() : "?";
    }
    // Copies the matching events under shell.mu, because the App's threads append to shell.events
    // while a test reads them.
    std::vector<FakeShell::Event> events(const std::string& name) {
        std::lock_guard lock(shell.mu);
        std::vector<FakeShell::Event> out;
        for (const auto& e : shell.events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The recording xdg-open writes one line per call. The final newline leaves an empty piece,
    // which is dropped, so the size is the number of opens.
    std::vector<std::string> openedTargets() {
        auto lines = splitString(test::readFile(opened), '\n');
        if (!lines.empty() && lines.back().empty()) lines.pop_back();
        return lines;
    }

    std::string bin, opened, runs, project;
};

TEST_F(DocumentsPageTest, RealThumbnailsOfAPngAndAPdf) {
    for (auto [name, data] : {std::pair{"shot.png", pngOf(400, 300)}, std::pair{"plan.PDF", pdfOf()}}) {
        DocumentMeta d = add(name, data);
        std::string url = preview(d);
        const std::string head = "data:image/png;base64,";
        ASSERT_TRUE(url.starts_with(head)) << name << ": " << url.substr(0, 40);
        std::string png = *base64Decode(url.substr(head.size()));
        // A PNG starts with an 8-byte signature, then IHDR's 4-byte length and 4-byte type, so
        // width sits at offset 16 and height at 20. Needing more than 24 bytes keeps both reads in
        // range.
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(1, 3), "PNG");
        // Width and height in IHDR: the longer side is 192.
        auto be32 = [&](size_t at) {
            return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
                   (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
        };
        // For 400×300 the longer side is the width, so the width must come out as 192 and the
        // height is not pinned.
        EXPECT_EQ(std::max(be32(16), be32(20)), 192u) << name;
    }
    // The plaintext copies went with the thumbnails.
    for (const auto& e : fs::directory_iterator(documentOpenDir(v().dir())))
        EXPECT_FALSE(e.path().filename().string().starts_with("preview-")) << e.path();
}

TEST_F(DocumentsPageTest, ThumbnailsAreCachedPerStoredVersion) {
    countingThumbnailer();
    DocumentMeta zip = add("bundle.ZIP", "PK");
    EXPECT_EQ(preview(zip), "");
    EXPECT_EQ(preview(zip), "");
    DocumentMeta text = add("notes.txt", "hello");
    EXPECT_EQ(preview(text), "");
    EXPECT_EQ(runCount(), 0) << "no program runs for a kind it cannot show";

    DocumentMeta img = add("a.png", "not really a png");
    std::string first = preview(img);
    EXPECT_EQ(first, "data:image/png;base64," + base64Encode("PNG"));
    EXPECT_EQ(preview(img), first);
    EXPECT_EQ(runCount(), 1);

    ASSERT_TRUE(replaceDocumentFiles(v(), img.id, {{"a.png", "image/png", "again"}}));
    EXPECT_EQ(preview(*document(v(), img.id)), first);
    EXPECT_EQ(runCount(), 2) << "a file stored again gets a thumbnail of its own";
}

// A missing program, one that writes no output, and one that exits non-zero must each give "" and
// still leave an entry in the cache.
TEST_F(DocumentsPageTest, FailuresAreCachedToo) {
    DocumentMeta d = add("a.pdf", pdfOf());
    struct Case {
        const char* what;
        std::string program;
    } cases[] = {
        {"missing program", home() + "/no-such-thumbnailer"},
        {"program that writes nothing", script("silent", "#!/bin/sh\nexit 0\n")},
        {"program that fails", script("fails", "#!/bin/sh\nexit 3\n")},
    };
    for (const auto& c : cases) {
        // A fresh documentPreviews per case, so the failure cached by the case before cannot
        // answer this one.
        app->previews = std::make_unique<documentPreviews>();
        app->previews->options.pdfProgram = c.program;
        app->previews->options.sandbox = false;
        EXPECT_EQ(preview(d), "") << c.what;
        // The second member tells whether the key is cached at all. It is true here although the
        // value is empty, which is how a failure is remembered.
        EXPECT_TRUE(app->previews->get(previewKey(d.id, d.files[0])).second) << c.what;
    }
}

// The slow script sleeps 5 s against a 300 ms time-out. Finishing in under 4 s shows the run was
// ended rather than waited for.
TEST_F(DocumentsPageTest, ThumbnailerIsKilledAfterItsTimeAndCappedInMemory) {
    countingThumbnailer();
    DocumentMeta d = add("a.png", "x");
    // Sleeps past the time-out before writing its PNG.
    app->previews->options.imageProgram = script("slow", "#!/bin/sh\nsleep 5\nfor last; do :; done\nprintf PNG > \"$last\"\n");
    app->previews->options.timeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(preview(d), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

    // Needs 80 MB: writes its PNG without a cap, not under a 48 MB one.
    std::string greedy = script("greedy", "#!/usr/bin/python3\nimport sys\nb = bytearray(80 << 20)\n"
                                          "open(sys.argv[-1], 'wb').write(b'PNG')\n");
    // A limit of 0 means no cap, so the 80 MB program writes its PNG. 48ull << 20 is 50,331,648
    // bytes, below the 83,886,080 it allocates, so no thumbnail is made.
    struct Case {
        uint64_t limit;
        bool made;
    } cases[] = {{0, true}, {48ull << 20, false}};
    for (const auto& c : cases) {
        app->previews = std::make_unique<documentPreviews>();
        app->previews->options.imageProgram = greedy;
        app->previews->options.sandbox = false;
        app->previews->options.memoryLimit = c.limit;
        EXPECT_EQ(!preview(d).empty(), c.made) << c.limit;
    }
}

// Six previews start at once on their own threads. Each run raises a shared counter under flock,
// records the highest value seen, holds for 0.3 s so the runs overlap, then lowers the counter.
TEST_F(DocumentsPageTest, AtMostTwoThumbnailersRunAtOnce) {
    std::string now = home() + "/now", most = home() + "/most";
    // Counts the programs running under a lock and keeps the highest count.
    countingThumbnailer("(flock 9; n=$(($(cat " + now + " 2>/dev/null || echo 0)+1)); echo $n > " + now +
                        "; m=$(cat " + most + " 2>/dev/null || echo 0); [ $n -gt $m ] && echo $n > " + most +
                        ") 9>" + home() + "/lock\nsleep 0.3\n(flock 9; echo $(($(cat " + now + ")-1)) > " + now +
                        ") 9>" + home() + "/lock\n");
    std::vector<DocumentMeta> docs;
    for (int i = 0; i < 6; i++) docs.push_back(add("p" + std::to_string(i) + ".png", "x"));
    std::vector<std::future<std::string>> all;
    // d is captured by value, so each task keeps its own document; the fixture itself is shared by
    // reference.
    for (const auto& d : docs) all.push_back(std::async(std::launch::async, [&, d] { return preview(d); }));
    for (auto& f : all) EXPECT_FALSE(f.get().empty());
    EXPECT_EQ(runCount(), 6);
    // The recorded peak must be at most 2, while all six thumbnails are still made, so later runs
    // waited their turn rather than failing.
    EXPECT_LE(std::stoi(test::readFile(most)), 2);
}

// Runs one bash probe with and without confinement. Each step prints its marker only if it
// succeeds: a TCP connect to a host listener, a write outside the work folder, a write inside it,
// and a listing of home.
TEST_F(DocumentsPageTest, SandboxHasNoNetworkAndOnlyItsFolderWritable) {
    // Whether bwrap can run here is asked of bwrap itself; under CI it must, and the app's own
    // check must agree.
    auto bare = runProcess({.argv = {"/usr/bin/bwrap", "--unshare-all", "--ro-bind", "/", "/", "/usr/bin/true"},
                            .combineOutput = true,
                            .timeout = 10s});
    // Outside CI a host where bwrap cannot create namespaces skips the test. Under CI the test
    // always goes on, and sandboxWorks must agree.
    if (!underCI() && !(bare && bare->exitCode == 0))
        GTEST_SKIP() << "bwrap cannot make namespaces here: " << (bare ? bare->out : bare.error().message());
    EXPECT_TRUE(sandboxWorks());
    // A listener on the host's loopback: reachable from here, not from the sandbox.
    int srv = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port 0, so bind takes any free loopback port. getsockname then
    // reads back which one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(srv, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    TempDir work;
    std::string outside = home() + "/outside";
    std::string probe = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo net; " +
                        "echo x > " + outside + " && echo wrote-outside; " + "echo x > " + work.path() +
                        "/inside && echo wrote-inside; ls " + home() + " >/dev/null 2>&1 && echo sees-home; true";
    struct Case {
        bool sandbox;
        std::vector<std::string> want, not_;
    } cases[] = {
        {false, {"net", "wrote-outside", "wrote-inside", "sees-home"}, {}},
        {true, {"wrote-inside"}, {"net", "wrote-outside", "sees-home"}},
    };
    for (const auto& c : cases) {
        fs::remove(outside);
        ProcessSpec spec;
        // confinedCommand wraps the probe with the work folder and a 512 MiB memory cap. Only the
        // sandbox flag differs between the two cases.
        spec.argv = confinedCommand(work.path(), 512ull << 20, c.sandbox, {"/usr/bin/bash", "-c", probe});
        spec.timeout = 10s;
        auto r = runProcess(spec);
        ASSERT_TRUE(r);
        auto lines = splitString(r->out, '\n');
        for (const auto& w : c.want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w << " " << r->err;
        for (const auto& w : c.not_) EXPECT_EQ(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
    }
    ::close(srv);
}

// An unknown file id under a real document gives "no such file"; an unknown document id gives "no
// such document".
TEST_F(DocumentsPageTest, PreviewLookUpErrors) {
    DocumentMeta d = add("a.png", "x");
    auto noFile = call("DocumentPreview", {d.id, "0123456789abcdef0123456789abcdef"});
    ASSERT_FALSE(noFile);
    EXPECT_EQ(noFile.error().message(), "no such file");
    auto noDoc = call("DocumentPreview", {"0123456789abcdef0123456789abcdef", d.files[0].id});
    ASSERT_FALSE(noDoc);
    EXPECT_EQ(noDoc.error().message(), "no such document");
}

// The preview cache drops keys in the order they were first stored. Neither reading a key nor
// storing it again moves it.
TEST(DocumentPreviewCache, OldestStoredKeyLeavesFirstEvenWhenReadLately) {
    documentPreviews p;
    // Fills the cache to its key limit. k0 holds an empty value, standing for a cached failure
    // that still counts as present.
    for (size_t i = 0; i < kPreviewCacheKeys; i++) p.put("k" + std::to_string(i), i == 0 ? "" : "v");
    EXPECT_TRUE(p.get("k0").second); // read, yet still the oldest
    p.put("k1", "again");             // storing an old key again keeps its place
    // One more key evicts the oldest, k0, even though it was just read. The next evicts k1
    // although it was rewritten, and k2 is kept.
    p.put("k300", "v");
    EXPECT_FALSE(p.get("k0").second);
    EXPECT_EQ(p.get("k1").first, "again");
    p.put("k301", "v");
    EXPECT_FALSE(p.get("k1").second);
    EXPECT_TRUE(p.get("k2").second);
}

// The chooser's files are added as dropped ones; a cancelled chooser adds nothing.
TEST_F(DocumentsPageTest, AddingChosenFiles) {
    // A cancelled chooser opens one multi-select dialog, returns an empty array and announces
    // nothing.
    TempDir dir;
    test::writeFile(dir / "notes.md", "# Notes");
    shell.fileAnswer = {};
    auto none = call("ChooseDocumentFiles", {project});
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, Json::array());
    ASSERT_EQ(shell.fileDialogs.size(), 1u);
    EXPECT_TRUE(shell.fileDialogs[0].multiple);
    EXPECT_TRUE(events("documents:changed").empty());

    // Each chosen path gets one result in order. An unreadable path gets an error entry, while the
    // readable one becomes the only document, announced by a single event.
    shell.fileAnswer = {dir / "notes.md", dir / "gone.txt"};
    auto r = call("ChooseDocumentFiles", {project});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Json::parse(R"([{"name":"notes.md"},{"name":"gone.txt","error":"Vesk could not read it"}])"));
    EXPECT_EQ(events("documents:changed").size(), 1u);
    EXPECT_EQ(listDocuments(v(), project)->size(), 1u);
}

// Each dropped path gets its own result, in the order given. A folder, an oversized file, a
// missing path and a FIFO are each refused with their own message, and the one good file is added.
TEST_F(DocumentsPageTest, AddingDroppedFiles) {
    TempDir drop;
    test::writeFile(drop / "ok.md", "# Ok");
    fs::create_directories(drop / "folder");
    { std::ofstream(drop / "big.bin").close(); }
    // One byte past 25,000,000, which is refused, and the message shows the size rounded to 25.0
    // MB.
    fs::resize_file(drop / "big.bin", 25'000'001);
    test::writeFile(drop / "exact.txt", std::string(10, 'x'));
    ::mkfifo((drop / "pipe").c_str(), 0600);

    auto r = call("AddDocumentFiles", {project, {drop / "ok.md", drop / "folder", drop / "big.bin", drop / "missing.txt",
                                                 drop / "pipe"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Json::parse(R"([{"name":"ok.md"},
        {"name":"folder","error":"it is a folder. Drop the files in it instead"},
        {"name":"big.bin","error":"it is 25.0 MB, and a document can be up to 25 MB"},
        {"name":"missing.txt","error":"Vesk could not read it"},
        {"name":"pipe","error":"Vesk could not read it"}])"));
    // One event covers the whole batch. The second call, with only a failing path, returns its
    // result and adds no event.
    EXPECT_EQ(events("documents:changed").size(), 1u);
    auto docs = *listDocuments(v(), project);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].title, "ok.md");
    EXPECT_EQ(docs[0].source, "file");

    // Only failing paths: their results and no event.
    auto none = call("AddDocumentFiles", {project, {drop / "folder"}});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 1u);
    EXPECT_EQ(events("documents:changed").size(), 1u);
}

// Global projects and projects with a role (shared ones) refuse added files, and an unknown id
// gives "no such project". None of these announces a change.
TEST_F(DocumentsPageTest, AddingRefusedOutsideOwnProjects) {
    TempDir drop;
    test::writeFile(drop / "ok.md", "# Ok");
    std::string global = app->config->createProject("Everywhere", "")->id;
    std::string shared = app->config->createProject("Theirs", "")->id;
    ASSERT_TRUE(app->config->updateProject(global, [](Project& p) -> Result<void> {
        p.global = true;
        return {};
    }));
    ASSERT_TRUE(app->config->updateProject(shared, [](Project& p) -> Result<void> {
        p.role = "editor";
        return {};
    }));
    struct Case {
        std::string project, error;
    } cases[] = {
        {global, "documents are kept in your own projects, not in Global or a project shared with you"},
        {shared, "documents are kept in your own projects, not in Global or a project shared with you"},
        {"ffffffffffffffff", "no such project"},
    };
    for (const auto& c : cases) {
        auto r = call("AddDocumentFiles", {c.project, {drop / "ok.md"}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_TRUE(events("documents:changed").empty());
}

// Opening writes a plaintext copy to the open folder under the file id and hands its path to
// xdg-open. Opening again rewrites that same path, undoing the outside edit.
TEST_F(DocumentsPageTest, OpeningFilesAndLinks) {
    DocumentMeta d = add("report.txt", "hello");
    ASSERT_TRUE(call("OpenDocumentFile", {d.id, d.files[0].id}));
    test::writeFile(openedTargets().at(0), "changed by the program that opened it");
    ASSERT_TRUE(call("OpenDocumentFile", {d.id, d.files[0].id}));
    auto targets = openedTargets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], targets[1]) << "the same copy is written again";
    EXPECT_EQ(test::readFile(targets[1]), "hello");
    EXPECT_EQ(targets[0], joinPath(joinPath(documentOpenDir(v().dir()), d.files[0].id), "report.txt"));

    // A script is shown in the file manager, never handed to the default handler.
    DocumentMeta sh = add("install.SH", "#!/bin/sh\necho hi\n");
    (void)call("OpenDocumentFile", {sh.id, sh.files[0].id});
    // Still two opens: the script never reached xdg-open, and the upper-case .SH is treated like
    // .sh.
    EXPECT_EQ(openedTargets().size(), 2u);

    auto noFile = call("OpenDocumentFile", {d.id, "nope"});
    ASSERT_FALSE(noFile);
    EXPECT_EQ(noFile.error().message(), "no such file");

    // A file has no web link; a captured Doc opens by the id found in its address, whatever
    // else a synced address carries.
    auto noLink = call("OpenDocumentLink", {d.id});
    ASSERT_FALSE(noLink);
    EXPECT_EQ(noLink.error().message(), "this document has no claude.ai link");
    documentDrop drop;
    drop.docId = kPageDoc;
    // The claude.ai address appears only inside another host's query. The opened link must be
    // rebuilt from docId, not taken from url.
    drop.url = "https://evil.example/x?next=https://claude.ai/code/artifact/" + std::string(kPageDoc);
    drop.source = "doc";
    drop.at = 1;
    std::string doc = *noteDocument(v(), project, "", drop);
    ASSERT_TRUE(call("OpenDocumentLink", {doc}));
    EXPECT_EQ(openedTargets().back(), "https://claude.ai/code/artifact/" + std::string(kPageDoc));
}

// Every link, good or bad, succeeds as a call. It sends one vesk:open-document event with either
// the project and id or an error, and focuses the window once.
TEST_F(DocumentsPageTest, DocumentLinks) {
    DocumentMeta d = add("a.txt", "x");
    // An upper-cased client id must still find the document, so link ids are matched without
    // regard to case.
    std::string upper = d.clientId;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string link;
        Json want;
    } cases[] = {
        {"vesk://document/" + upper, Json{{"projectId", project}, {"id", d.id}}},
        {" vesk://document/" + d.clientId + "/ ", Json{{"projectId", project}, {"id", d.id}}},
        {"vesk://document/a/b", Json{{"error", "that document link names no document"}}},
        {"vesk://card/abc", Json{{"error", "not a document link"}}},
        {"https://x/document/abc", Json{{"error", "not a vesk:// link"}}},
        {"vesk://document/0123456789abcdef0123456789abcdef",
         Json{{"error", "this document is not on this computer. One added on another computer arrives here with the "
                        "next sync of its project"}}},
    };
    for (const auto& c : cases) {
        // The focus count is taken before each call, so the check proves exactly one focus per
        // link, error cases included.
        int focused = shell.focused;
        ASSERT_TRUE(call("OpenDocumentURL", {c.link}));
        auto sent = events("vesk:open-document");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(Json::parse(*sent.back().data), c.want) << c.link;
        EXPECT_EQ(shell.focused, focused + 1) << c.link;
    }

    // The terminal's label of a link.
    struct Info {
        std::string link;
        Json want;
    } infos[] = {
        {"vesk://document/" + upper,
         Json{{"found", true}, {"title", "a.txt"}, {"source", "file"}, {"name", "a.txt"}, {"mime", mimeFor("a.txt")}}},
        {"vesk://document/0123456789abcdef0123456789abcdef",
         Json{{"found", false}, {"title", ""}, {"source", ""}, {"name", ""}, {"mime", ""}}},
        {"vesk://card/x", Json{{"found", false}, {"title", ""}, {"source", ""}, {"name", ""}, {"mime", ""}}},
    };
    // value_or(Json()) turns a failed call into null, which equals none of the wanted objects.
    for (const auto& c : infos) EXPECT_EQ(call("DocumentLinkInfo", {c.link}).value_or(Json()), c.want) << c.link;

    // Deleted here: the same message; and the link router takes the same way.
    ASSERT_TRUE(call("DeleteDocument", {d.id}));
    size_t before = events("vesk:open-document").size();
    app->handleURL("vesk://document/" + d.clientId);
    // handleURL runs its work as an App task, so the test waits for tasks before reading the
    // events.
    app->waitTasks();
    auto sent = events("vesk:open-document");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_TRUE(Json::parse(*sent.back().data)["error"].get<std::string>().starts_with("this document is not on"));
}

TEST_F(DocumentsPageTest, ListCarriesSaveStateAndChangesAreAnnounced) {
    DocumentMeta d = add("a.txt", "x");
    // start marks the document as saving, and finish with an error clears that state and keeps the
    // message. ListDocuments reports both next to the files.
    ASSERT_TRUE(app->saves->start(d.id));
    auto list = call("ListDocuments", {project});
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0]["saving"], true);
    app->saves->finish(d.id, fail("nothing was exported: no").error());
    list = call("ListDocuments", {project});
    EXPECT_EQ((*list)[0]["saving"], false);
    EXPECT_EQ((*list)[0]["saveError"], "nothing was exported: no");
    EXPECT_EQ((*list)[0]["files"][0]["name"], "a.txt");

    ASSERT_TRUE(call("SetDocumentDisabled", {d.id, true}));
    EXPECT_TRUE(document(v(), d.id)->disabled);
    ASSERT_TRUE(call("DeleteDocument", {d.id}));
    EXPECT_EQ(events("documents:changed").size(), 2u);
    // Deleting again gives "no such document" and announces nothing, so the event count stays at
    // two.
    auto again = call("DeleteDocument", {d.id});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no such document");
    EXPECT_EQ(events("documents:changed").size(), 2u);
}

// Once the vault is dropped, every listed document call fails with errVaultUnavailable.
TEST_F(DocumentsPageTest, WithoutTheVault) {
    DocumentMeta d = add("a.txt", "x");
    app->dropVault();
    struct Case {
        const char* op;
        Json args;
    } cases[] = {
        {"ListDocuments", {project}},       {"SaveDocument", {d.id}},
        {"OpenDocumentFile", {d.id, "f"}},  {"OpenDocumentLink", {d.id}},
        {"AddDocumentFiles", {project, Json::array()}}, {"DeleteDocument", {d.id}},
        {"SetDocumentDisabled", {d.id, true}}, {"DocumentPreview", {d.id, "f"}},
    };
    for (const auto& c : cases) {
        auto r = call(c.op, c.args);
        ASSERT_FALSE(r) << c.op;
        EXPECT_TRUE(r.error().is(errVaultUnavailable)) << c.op;
    }
    // OpenDocumentURL itself still succeeds, but the event it sends carries the vault error.
    // ClaudeAccount keeps working without the vault.
    ASSERT_TRUE(call("OpenDocumentURL", {"vesk://document/" + d.clientId}));
    EXPECT_EQ(Json::parse(*events("vesk:open-document").back().data)["error"], errVaultUnavailable.message());
    EXPECT_TRUE(call("ClaudeAccount", Json::array()));
}

// Builds a valid PNG without any image library: one filter byte plus w three-byte pixels per row,
// zlib stored blocks, an Adler-32 trailer, and a CRC-32 on each chunk.
std::string pngOf(int w, int h) {
    // Made by the image thumbnailer itself would be circular: write one by hand (stored blocks).
    std::string raw;
    for (int y = 0; y < h; y++) {
        raw += '\0';
        for (int x = 0; x < w; x++) raw += std::string("\xc8\x28\x28", 3);
    }
    auto be = [](uint32_t n) {
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    };
    auto crc = [](const std::string& s) {
        uint32_t c = 0xffffffffu;
        for (unsigned char b : s) {
            c ^= b;
            // Bitwise reflected CRC-32. 0u - (c & 1) is all ones when the low bit is set and 0
            // otherwise, so the polynomial is XORed in only then.
            for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
        }
        return c ^ 0xffffffffu;
    };
    auto adler = [](const std::string& s) {
        uint32_t a = 1, b = 0;
        for (unsigned char c : s) {
            a = (a + c) % 65521;
            b = (b + a) % 65521;
        }
        return (b << 16) | a;
    };
    std::string z = "\x78\x01";
    // Stored deflate blocks hold at most 65535 bytes each. For 400×300 each row is 1,201 bytes and
    // the whole image 360,300, giving five full blocks and a final one of 32,625.
    for (size_t at = 0; at < raw.size(); at += 65535) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        bool last = at + n == raw.size();
        z += char(last ? 1 : 0);
        // LEN and its ones' complement NLEN, each written low byte first, as the stored-block
        // format requires. The final-block flag comes before them.
        z += char(n & 0xff);
        z += char(n >> 8);
        z += char(~n & 0xff);
        z += char((~n >> 8) & 0xff);
        z += raw.substr(at, n);
    }
    z += be(adler(raw));
    // A chunk is a big-endian length, the type, the data, then a CRC over type plus data, not over
    // the length.
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be(uint32_t(data.size())) + type + data + be(crc(type + data));
    };
    std::string ihdr = be(w) + be(h) + std::string("\x08\x02\x00\x00\x00", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// A four-object PDF: catalog, page tree, one page, and a content stream that fills a rectangle.
std::string pdfOf() {
    std::string content = "0.2 0.4 0.8 rg 50 50 500 700 re f";
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objs.size(); i++) {
        // Each object's byte offset is recorded before its text is appended, because the xref
        // table must point at where "N 0 obj" begins.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
    }
    size_t xref = out.size();
    // The xref table starts with entry 0 as a free entry and then lists one in-use entry per
    // object. That makes objs.size() + 1 entries in all, which /Size repeats.
    out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
    // Each offset is written as ten zero-padded digits so every xref line keeps the fixed width
    // the format expects.
    for (size_t o : offsets) out += format("%010zu 00000 n \n", o);
    out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

} // namespace
