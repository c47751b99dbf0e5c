// The mirror host's loop over the stand-in's relay with real bash tabs, the browser played by
// peer.mjs (an implementation of its own of the frames and descriptors): the tab list, attach and
// snapshot, typing, replayed input frames, Disconnect, switching off, and nothing of a tab's
// output or input in the clear anywhere the relay saw.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/ids.h"
#include "base/text.h"
#include "cloud/client.h"
#include "cloud/mirrorhost.h"
#include "cloud_fixture.h"
#include "terminal/term_support.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// `node peer.mjs viewer`: commands go to its standard input, what the relay sends it comes back
// as JSON lines (frames opened with the keys it read from the descriptors).
class PeerViewer {
public:
    PeerViewer(const std::string& base, const std::string& token, const std::string& deviceID,
               const std::string& masterKey, const std::string& label) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::string script = std::string(VESK_SOURCE_DIR) + "/tests/standins/cloud/peer.mjs";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execlp("node", "node", script.c_str(), "viewer", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        reader_ = std::jthread([this] { readLines(); });
        send({{"base", base}, {"token", token}, {"deviceId", deviceID}, {"masterKey", hexEncode(masterKey)},
              {"label", label}});
    }
    ~PeerViewer() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_ = {};
        if (out_ >= 0) ::close(out_);
    }
    void send(const json& line) {
        std::string text = line.dump() + "\n";
        ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The first message (from index `from` on) that passes the test; null after the time-out.
    json waitFor(const std::function<bool(const json&)>& test, size_t from = 0, std::chrono::milliseconds t = 15s) {
        std::unique_lock lock(mu_);
        json found;
        cv_.wait_for(lock, t, [&] {
            for (size_t i = from; i < got_.size(); i++)
                if (test(got_[i])) {
                    found = got_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t count() {
        std::lock_guard lock(mu_);
        return got_.size();
    }
    std::vector<json> all() {
        std::lock_guard lock(mu_);
        return got_;
    }
    // The text of every live output frame of the tab so far.
    std::string live(const std::string& tab) {
        std::string text;
        for (const auto& m : all())
            if (m["type"] == "output" && m["session_id"] == tab && m.contains("frame") && m["frame"]["type"] == 1)
                text += m["frame"]["text"].get<std::string>();
        return text;
    }

private:
    void readLines() {
        std::string buf;
        char chunk[65536];
        for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;) {
            buf.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
                auto j = json::parse(buf.substr(0, nl), nullptr, false);
                buf.erase(0, nl + 1);
                std::lock_guard lock(mu_);
                if (!j.is_discarded()) got_.push_back(std::move(j));
                cv_.notify_all();
            }
        }
    }
    int pid_ = -1, in_ = -1, out_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> got_;
    std::jthread reader_;
};

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

class MirrorRelayTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        token = signInAs("ann@example.com");
        auto dev = ensureDevice(*st);
        ASSERT_TRUE(dev) << dev.error().message();
        device = dev->id;
        terms = std::make_shared<termManager>(bashHooks());
        host = std::make_shared<mirrorHost>(mirrorTerminalOf(terms));
        host->enabled = [this] { return enabled.load(); };
        host->dial = [this](std::stop_token stop) { return dialMirrorRelay(*st, stop); };
        host->masterKey = [this]() -> Result<std::string> { return master; };
        host->deviceID = [this] { return device; };
    }
    void TearDown() override {
        loop = {};
        host.reset();
        terms.reset();
        CloudTest::TearDown();
    }
    void start() {
        loop = std::jthread([h = host](std::stop_token s) { h->loop(s); });
    }
    json relay() { return cloud->admin("GET", "/relay")[device]; }
    bool hostOnline() {
        auto r = relay();
        return r.is_object() && r["host"] == true;
    }
    // A sessions message (from index from on) whose descriptors list the tab.
    json listing(PeerViewer& v, const std::string& tab, size_t from = 0) {
        return v.waitFor(
            [&](const json& m) {
                if (m["type"] != "sessions" || !m.contains("descriptors")) return false;
                for (const auto& d : m["descriptors"])
                    if (d["session_id"] == tab) return true;
                return false;
            },
            from);
    }
    static std::string keyOf(const json& listing, const std::string& tab) {
        for (const auto& d : listing["descriptors"])
            if (d["session_id"] == tab) return *base64Decode(d["key"].get<std::string>());
        return "";
    }
    // An input message as the relay forwards a viewer's: sent raw, so the same bytes can go twice.
    static json inputMessage(const std::string& tab, const std::string& key, uint64_t seq, const std::string& data) {
        return {{"op", "raw"},
                {"message", {{"type", "input"}, {"session_id", tab}, {"payload", *sealMirrorFrame(key, kMirrorFrameInput, seq, data)}}}};
    }

    std::string token, device;
    std::string master = std::string(32, '\x5a');
    std::atomic<bool> enabled{true};
    std::shared_ptr<termManager> terms;
    std::shared_ptr<mirrorHost> host;
    std::jthread loop;
};

TEST_F(MirrorRelayTest, ListAttachTypeReplayDisconnectAndSwitchOff) {
    auto tab = terms->createSession(home(), 80, 24, "main", std::nullopt);
    ASSERT_TRUE(tab) << tab.error().message();
    const std::string id = tab->ID;
    type(*terms, id, "echo before-$((20+1))");
    start();
    ASSERT_TRUE(eventually([&] { return hostOnline(); }, 15s));

    PeerViewer v(cloud->base(), token, device, master, "Firefox on ann's laptop");
    json list = listing(v, id);
    ASSERT_FALSE(list.is_null()) << "no tab list with the tab";
    json d;
    for (const auto& x : list["descriptors"])
        if (x["session_id"] == id) d = x;
    EXPECT_EQ(d["device_id"], device);
    EXPECT_EQ(d["path"], home());
    EXPECT_EQ(d["cols"], 80);
    EXPECT_EQ(d["key"].get<std::string>().size(), 44u);
    const std::string key = keyOf(list, id);

    // Attach: the snapshot holds what the tab printed before; the chip names the viewer.
    v.send({{"op", "attach"}, {"session_id", id}});
    json snap = v.waitFor([&](const json& m) {
        return m["type"] == "output" && m["session_id"] == id && m.contains("frame") && m["frame"]["type"] == 0;
    });
    ASSERT_FALSE(snap.is_null());
    EXPECT_NE(snap["frame"]["text"].get<std::string>().find("before-21"), std::string::npos);
    EXPECT_FALSE(snap["client_id"].get<std::string>().empty());
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : terms->list())
            if (s.ID == id && s.Mirror.size() == 1 && s.Mirror[0].label == "Firefox on ann's laptop") return true;
        return false;
    }));
    const std::string viewerID = terms->list()[0].Mirror[0].id;

    // Typing from the browser.
    v.send({{"op", "input"}, {"session_id", id}, {"data", "echo hi-$((40+2))\n"}, {"seq", 1}});
    ASSERT_TRUE(eventually([&] { return v.live(id).find("hi-42") != std::string::npos; }, 15s));

    // One captured frame, sent twice: it types once.
    json replay = inputMessage(id, key, 5, "echo once-$((3*3))\n");
    v.send(replay);
    v.send(replay);
    v.send(inputMessage(id, key, 6, "echo mark-$((2*2))\n"));
    ASSERT_TRUE(eventually([&] { return v.live(id).find("mark-4") != std::string::npos; }, 15s));
    EXPECT_EQ(occurrences(v.live(id), "once-9"), 1u);

    // Re-attached, and from another browser (a page loaded again is a new viewer), each types from
    // 1 again; the captured frame types nothing under either, nor under a viewer id the relay made
    // up.
    v.send({{"op", "detach"}, {"session_id", id}});
    size_t mark = v.count();
    v.send({{"op", "attach"}, {"session_id", id}});
    ASSERT_FALSE(v.waitFor([&](const json& m) { return m["type"] == "output" && m["frame"]["type"] == 0; }, mark).is_null());
    v.send(replay);
    v.send(inputMessage(id, key, 1, "echo mark-$((2*2*2))\n"));
    ASSERT_TRUE(eventually([&] { return v.live(id).find("mark-8") != std::string::npos; }, 15s));
    PeerViewer other(cloud->base(), token, device, master, "another browser");
    ASSERT_FALSE(listing(other, id).is_null());
    other.send({{"op", "attach"}, {"session_id", id}});
    ASSERT_FALSE(other.waitFor([&](const json& m) { return m["type"] == "output" && m["frame"]["type"] == 0; }).is_null());
    other.send(replay);
    other.send({{"op", "input"}, {"session_id", id}, {"data", "echo mark-$((3*3*3))\n"}, {"seq", 1}});
    ASSERT_TRUE(eventually([&] { return v.live(id).find("mark-27") != std::string::npos; }, 15s));
    json forged = replay["message"];
    forged["client_id"] = "made-up";
    cloud->admin("POST", "/relay/" + device + "/to-host", {{"type", "attach"}, {"session_id", id}, {"client_id", "made-up"}, {"label", "x"}});
    cloud->admin("POST", "/relay/" + device + "/to-host", forged);
    other.send({{"op", "input"}, {"session_id", id}, {"data", "echo mark-$((9*9))\n"}, {"seq", 2}});
    ASSERT_TRUE(eventually([&] { return v.live(id).find("mark-81") != std::string::npos; }, 15s));
    EXPECT_EQ(occurrences(v.live(id), "once-9"), 1u);

    // Disconnect: the viewer is told, the tab gets a new key, and input under the old one types
    // nothing even after attaching again.
    mark = v.count();
    host->Disconnect(id, viewerID);
    ASSERT_FALSE(v.waitFor([&](const json& m) { return m["type"] == "detach" && m["session_id"] == id; }, mark).is_null());
    json fresh = listing(v, id, mark);
    ASSERT_FALSE(fresh.is_null());
    EXPECT_NE(keyOf(fresh, id), key);
    v.send({{"op", "attach"}, {"session_id", id}});
    v.send(inputMessage(id, key, 100, "echo old-$((5*5))\n"));
    other.send(inputMessage(id, keyOf(fresh, id), 3, "echo mark-$((4*4*4))\n"));
    ASSERT_TRUE(eventually([&] { return other.live(id).find("mark-64") != std::string::npos; }, 15s));
    EXPECT_EQ(other.live(id).find("old-25"), std::string::npos);
    // Every frame opened with the key of the list before it: the viewer that stayed read the new key
    // before any frame sealed with it, and the cut one reads nothing with the old key after the cut.
    for (auto* p : {&v, &other})
        for (const auto& m : p->all())
            if (m["type"] == "output" && m.contains("payload") && !m.contains("frame")) FAIL() << "unopened frame";

    // Nothing of the tab's output or input in the clear, or in base64, anywhere the relay saw;
    // the tab id, a routing field, is (the scan reaches the relay's texts).
    for (const char* needle : {"hi-42", "before-21", "once-9", "mark-27", "echo hi-", "echo once-", "old-$((5*5))"}) {
        auto r = cloud->admin("POST", "/scan", {{"needle", needle}});
        EXPECT_EQ(r["found"], false) << needle << ": " << r["hits"].dump();
    }
    EXPECT_EQ(cloud->admin("POST", "/scan", {{"needle", id}})["found"], true);

    // Switched off: the host leaves the relay with 1000 at once and every chip goes.
    enabled = false;
    host->Stop();
    ASSERT_TRUE(eventually([&] {
        json r = relay();
        for (const auto& m : r["messages"])
            if (m["dir"] == "host_closed") return m["code"] == 1000;
        return false;
    })) << relay()["messages"].dump();
    EXPECT_TRUE(terms->list()[0].Mirror.empty());
    EXPECT_FALSE(hostOnline());
    // Switched on again: back within the loop's look (5 s) and its back-off.
    enabled = true;
    EXPECT_TRUE(eventually([&] { return hostOnline(); }, 45s));
}

TEST_F(MirrorRelayTest, DialNeedsASignedInRegisteredDevice) {
    auto ok = dialMirrorRelay(*st, {});
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(eventually([&] { return hostOnline(); }));

    // The relay refusing the upgrade: its status is the error.
    cloud->admin("DELETE", "/sessions/" + token);
    auto refused = dialMirrorRelay(*st, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay: 401");

    CloudHost h;
    h.config = config.get();
    cloudState fresh(std::move(h));
    keychainDelete(kCloudSessionItem);
    auto signedOut = dialMirrorRelay(fresh, {});
    ASSERT_FALSE(signedOut);
    EXPECT_EQ(signedOut.error().message(), "sign in to Vesk Cloud first");
}

} // namespace
} // namespace vesk::test
