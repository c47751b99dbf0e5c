/*
 * Builds the stream's binary frames and serves one page connection. The calling thread reads JSON
 * control messages and attaches or detaches tabs on the termManager. Each tab's callback pushes
 * frames into the connection's termQueue, a writer thread drains that queue into send, and a
 * closer thread closes the connection once the queue overflows. termWaker runs its own timer
 * thread that calls nudge at a short period while pokes keep coming, and at a long period while
 * any page is open.
 */
#include "terminal/termstream.h"

#include <map>

#include "base/json_record.h"
#include "terminal/term.h"

namespace vesk {

std::string termFrame(uint8_t kind, std::string_view id, uint64_t endOffset, std::string_view payload) {
    std::string f;
    f.reserve(10 + id.size() + payload.size());
    f += static_cast<char>(kind);
    // The id length fits in one byte, which is why ids are held to 1–255 bytes.
    f += static_cast<char>(static_cast<uint8_t>(id.size()));
    f.append(id);
    // Big-endian: an end offset of 0x0102 is written as 00 00 00 00 00 00 01 02.
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((endOffset >> shift) & 0xff);
    f.append(payload);
    return f;
}

// ---- queue ----

void termQueue::push(std::string frame, bool live) {
    std::lock_guard lock(mu_);
    if (closed_ || over_) return;
    if (live) {
        // The live_ > 0 test lets one live frame larger than the limit through when no live bytes
        // are waiting. With a limit of 100 and an empty queue, a 150-byte frame is queued, and the
        // next live frame then marks the queue over.
        if (live_ > 0 && live_ + frame.size() > limit_) {
            over_ = true;
            // Once over, waiting frames of every kind are dropped and later pushes are ignored, so
            // the page only gets a working stream again on a new connection.
            frames_.clear();
            live_ = 0;
            wake_.notify_all();
            return;
        }
        live_ += frame.size();
    }
    frames_.push_back(std::move(frame));
    wake_.notify_all(); // the writer and the closer share the condition
}

std::optional<std::string> termQueue::next(bool& over) {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return closed_ || over_ || !frames_.empty(); });
    over = over_;
    if (closed_ || over_) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    // Only live frames were counted on push, so only they are subtracted, recognised by their
    // first byte.
    if (!f.empty() && f[0] == static_cast<char>(kFrameLive)) live_ -= f.size();
    return f;
}

void termQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    frames_.clear();
    live_ = 0;
    wake_.notify_all();
}

bool termQueue::waitEnd() {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return closed_ || over_; });
    return over_;
}

size_t termQueue::liveBytes() {
    std::lock_guard lock(mu_);
    return live_;
}

// ---- one connection ----

namespace {

struct controlMessage {
    std::string op;
    std::string id;
    int64_t from = 0;
};

std::optional<controlMessage> parseControl(std::string_view text) {
    auto j = parseJson(text);
    if (!j || !j->is_object()) return std::nullopt;
    controlMessage m;
    // op and id may be absent, which leaves them empty, but when present they must be strings or
    // the whole message is refused.
    for (auto [key, out] : {std::pair{"op", &m.op}, std::pair{"id", &m.id}}) {
        auto st = fieldState(*j, key);
        if (st == FieldState::absent) continue;
        if (st == FieldState::null || !(*j)[key].is_string()) return std::nullopt;
        *out = (*j)[key].get<std::string>();
    }
    // from must be an integer when given; absent keeps 0.
    switch (fieldState(*j, "from")) {
    case FieldState::absent: break;
    case FieldState::null: return std::nullopt;
    case FieldState::present: {
        auto& v = (*j)["from"];
        if (!v.is_number_integer()) return std::nullopt;
        m.from = v.get<int64_t>();
    }
    }
    return m;
}

} // namespace

void serveTermConn(termManager* manager, termStreamConn& conn, std::function<void()> afterSend, size_t queueLimit) {
    termQueue queue(queueLimit);
    std::thread writer([&] {
        for (;;) {
            bool over = false;
            auto frame = queue.next(over);
            if (!frame) return;
            if (!conn.send(*frame)) return;
            if (afterSend) afterSend();
        }
    });
    // A page that stopped reading may hold the writer inside send, so the close that tells the
    // page to reconnect comes from here.
    std::thread closer([&] {
        if (queue.waitEnd()) conn.close();
    });

    std::map<std::string, termDetach> attached;
    for (;;) {
        auto msg = conn.receive();
        if (!msg) break;
        auto m = parseControl(*msg);
        // Unparsable messages and ids outside 1–255 bytes are ignored without any reply.
        if (!m || m->id.empty() || m->id.size() > 255) continue;
        // Any message for an already attached id detaches it first, so a second attach restarts
        // that tab from its new from, and any other op only detaches.
        if (auto it = attached.find(m->id); it != attached.end()) {
            it->second();
            attached.erase(it);
        }
        if (m->op != "attach") continue;
        if (!manager) {
            queue.push(termFrame(kFrameError, m->id, 0, "terminal manager unavailable"), false);
            continue;
        }
        // The id is copied into the callback because m is replaced by the next message.
        std::string id = m->id;
        auto detach = manager->streamAttach(id, m->from, [&queue, id](int kind, int64_t end, std::string_view bytes) {
            queue.push(termFrame(static_cast<uint8_t>(kind), id, static_cast<uint64_t>(end), bytes), kind == kFrameLive);
        });
        if (!detach) {
            queue.push(termFrame(kFrameError, id, 0, detach.error().message()), false);
            continue;
        }
        attached[id] = std::move(*detach);
    }
    // The tabs are detached before the queue closes. Closing wakes both the writer and the closer,
    // so both joins return. conn.close runs here even when the closer already closed the
    // connection.
    for (auto& [id, detach] : attached) detach();
    queue.close();
    writer.join();
    closer.join();
    conn.close();
}

// ---- waker ----

termWaker::termWaker(std::function<void()> nudge, std::chrono::milliseconds every, std::chrono::milliseconds keepEvery)
    : nudge_(std::move(nudge)), every_(every), keepEvery_(keepEvery) {
    // The thread starts in the body, after every member it reads has been initialised.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

termWaker::~termWaker() {
    // Stopping and notifying wakes loop whether it waits with or without a deadline; the jthread
    // then joins as members are destroyed.
    thread_.request_stop();
    cv_.notify_all();
}

void termWaker::opened() {
    std::lock_guard lock(mu_);
    pages_++;
    // keeping_ makes only the first open page arm the keep-alive timer; later opens just count.
    if (!keeping_) {
        keeping_ = true;
        keepAt_ = steady::now() + keepEvery_;
        cv_.notify_all();
    }
}

void termWaker::closed() {
    std::lock_guard lock(mu_);
    pages_--;
}

void termWaker::poke() {
    std::lock_guard lock(mu_);
    poked_ = true;
    // Only a poke while idle arms a tick. While running, tick re-arms itself when a poke came
    // during the last period. With a poke at 0, the tick at 250 ms finds it and re-arms for 500
    // ms. With no poke since, the tick at 500 ms clears running_ and tickAt_.
    if (!running_) {
        running_ = true;
        tickAt_ = steady::now() + every_;
        cv_.notify_all();
    }
}

void termWaker::tick() {
    bool was;
    {
        std::lock_guard lock(mu_);
        was = poked_;
        poked_ = false;
        running_ = was;
        tickAt_.reset();
        if (was) tickAt_ = steady::now() + every_;
    }
    // Even the tick that finds no poke still nudges once.
    if (nudge_) nudge_();
}

bool termWaker::idle() {
    std::lock_guard lock(mu_);
    return !running_ && !tickAt_;
}

void termWaker::keepAlive() {
    bool send;
    {
        std::lock_guard lock(mu_);
        keepAt_.reset();
        // With no page open, the keep-alive timer stops and keeping_ is cleared so the next
        // opened() starts it again.
        send = pages_ > 0;
        if (send) keepAt_ = steady::now() + keepEvery_;
        else keeping_ = false;
    }
    if (send && nudge_) nudge_();
}

void termWaker::loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
        std::optional<steady::time_point> due;
        if (tickAt_) due = tickAt_;
        // due is the earlier of the two timers.
        if (keepAt_ && (!due || *keepAt_ < *due)) due = keepAt_;
        if (!due) {
            cv_.wait(lock, st, [&] { return tickAt_ || keepAt_; });
            continue;
        }
        auto sooner = [&] { return (tickAt_ && *tickAt_ < *due) || (keepAt_ && *keepAt_ < *due); };
        // A true result means opened or poke armed an earlier deadline, so the deadlines are
        // recomputed; false means the deadline passed or a stop was requested.
        if (cv_.wait_until(lock, st, *due, sooner)) continue;
        if (st.stop_requested()) return;
        auto now = steady::now();
        bool runTick = tickAt_ && *tickAt_ <= now;
        bool runKeep = keepAt_ && *keepAt_ <= now;
        // tick and keepAlive take mu_ themselves and call nudge, so the lock must be released
        // first.
        lock.unlock();
        if (runTick) tick();
        if (runKeep) keepAlive();
        lock.lock();
    }
}

} // namespace vesk
