/*
 * Implements Ctx as a shared State per context, linked into a tree. child() links a new state
 * under its parent, or ends it at once when the parent has already ended. State::end() marks the
 * state ended once, signals its eventfd, runs the registered callbacks and then ends each live
 * child with the same error. Deadlines go to one process-wide timer thread, which keeps weak
 * pointers in a time-ordered multimap and ends each expired state with the message withTimeout
 * stored in why. A Registration shares a Slot with its state.
 */
#include "base/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/text.h"

namespace vesk {

const Error errCancelled = Error::make("cancelled");

struct Ctx::Registration::Slot {
    std::recursive_mutex mu; // held while fn runs, so dropping the registration waits for it
    std::function<void()> fn;
    std::weak_ptr<Ctx::State> owner;
    uint64_t id = 0;
};

namespace {

using TimePoint = Ctx::Clock::time_point;

// One thread for every deadline of the process, started with the first deadline.
struct Timers {
    std::mutex mu;
    std::condition_variable cv;
    // Weak pointers, so a pending deadline never keeps a context alive; a state's destructor
    // erases its own entry.
    std::multimap<TimePoint, std::weak_ptr<Ctx::State>> due;
    bool started = false;
};

Timers& timers() {
    // Never deleted, so the detached timer thread never sees it destroyed during static
    // destruction.
    static Timers* t = new Timers; // lives as long as the process; its thread never ends
    return *t;
}

} // namespace

struct Ctx::State {
    std::mutex mu;
    bool ended = false;
    bool timedOut = false;
    // Once ended, holds the end error. Before that, a state with its own deadline already holds
    // the timeout message here.
    std::optional<Error> why;
    std::shared_ptr<State> parent;
    std::optional<TimePoint> deadline; // own or inherited, the earliest
    std::vector<std::weak_ptr<State>> children;
    std::map<uint64_t, std::shared_ptr<Registration::Slot>> slots;
    uint64_t nextSlot = 1;
    int efd = -1;
    // Guarded by timers().mu: this state's entry in the timer map.
    std::optional<std::multimap<TimePoint, std::weak_ptr<State>>::iterator> timerEntry;

    ~State() {
        {
            Timers& t = timers();
            std::lock_guard lock(t.mu);
            if (timerEntry) t.due.erase(*timerEntry);
        }
        if (efd >= 0) ::close(efd);
    }

    void end(const Error& e, bool timeout) {
        std::vector<std::shared_ptr<Registration::Slot>> run;
        std::vector<std::weak_ptr<State>> kids;
        {
            std::lock_guard lock(mu);
            // A second end, such as a cancel after a timeout, returns here, so callbacks run at
            // most once and the first error wins.
            if (ended) return;
            ended = true;
            timedOut = timeout;
            why = e;
            // Callbacks and children are moved out under the lock and run after it is released. A
            // callback may take this lock again, for example by calling done() or dropping a
            // Registration, which erases from slots.
            for (auto& [id, slot] : slots) run.push_back(slot);
            slots.clear();
            kids.swap(children);
            if (efd >= 0) {
                uint64_t one = 1;
                (void)!::write(efd, &one, sizeof one);
            }
        }
        for (auto& slot : run) {
            std::lock_guard lock(slot->mu);
            // fn is cleared as it is taken, so a Registration dropped later finds nothing to call.
            if (auto fn = std::exchange(slot->fn, nullptr)) fn();
        }
        for (auto& k : kids)
            if (auto child = k.lock()) child->end(e, timeout);
    }
};

namespace {

void timerLoop() {
    Timers& t = timers();
    std::unique_lock lock(t.mu);
    while (true) {
        if (t.due.empty()) {
            t.cv.wait(lock);
            continue;
        }
        auto first = t.due.begin()->first;
        if (Ctx::Clock::now() < first) {
            // Wakes at the earliest deadline or on a notify from addTimer, then loops to re-check,
            // since an earlier entry may have been added.
            t.cv.wait_until(lock, first);
            continue;
        }
        std::vector<std::shared_ptr<Ctx::State>> expired;
        auto now = Ctx::Clock::now();
        while (!t.due.empty() && t.due.begin()->first <= now) {
            if (auto s = t.due.begin()->second.lock()) {
                // Cleared under t.mu, so the state's destructor will not erase an entry already
                // removed here.
                s->timerEntry.reset();
                expired.push_back(std::move(s));
            }
            t.due.erase(t.due.begin());
        }
        lock.unlock();
        for (auto& s : expired) {
            // The message was set when the deadline was made.
            std::optional<Error> e;
            {
                std::lock_guard sl(s->mu);
                // A state that has already ended, by cancel or through its parent, is skipped;
                // otherwise why holds the "timed out after" text.
                if (!s->ended) e = s->why;
            }
            if (e) s->end(*e, true);
        }
        // The last references may be dropped here; t.mu is released first because ~State takes it.
        expired.clear(); // a state may end its life here; its destructor takes t.mu
        lock.lock();
    }
}

void addTimer(const std::shared_ptr<Ctx::State>& s, TimePoint at) {
    Timers& t = timers();
    std::lock_guard lock(t.mu);
    s->timerEntry = t.due.emplace(at, s);
    if (!t.started) {
        t.started = true;
        std::thread(timerLoop).detach();
    }
    t.cv.notify_one();
}

std::shared_ptr<Ctx::State> child(const std::shared_ptr<Ctx::State>& parent) {
    auto s = std::make_shared<Ctx::State>();
    s->parent = parent;
    if (!parent) return s;
    std::optional<Error> endedWith;
    bool timeout = false;
    {
        std::lock_guard lock(parent->mu);
        s->deadline = parent->deadline;
        // A child made under an ended parent is ended at once, after the parent's lock is
        // released, with the parent's error and timeout flag.
        if (parent->ended) {
            endedWith = parent->why;
            timeout = parent->timedOut;
        } else {
            // Expired children are pruned on each insert, so a long-lived parent's list does not
            // fill with dead contexts.
            std::erase_if(parent->children, [](const std::weak_ptr<Ctx::State>& w) { return w.expired(); });
            parent->children.push_back(s);
        }
    }
    if (endedWith) s->end(*endedWith, timeout);
    return s;
}

} // namespace

Ctx Ctx::background() { return Ctx(nullptr); }

Ctx Ctx::withCancel(const Ctx& parent) { return Ctx(child(parent.s_)); }

Ctx Ctx::withTimeout(const Ctx& parent, Clock::duration after) {
    auto s = child(parent.s_);
    TimePoint at = Clock::now() + after;
    bool sooner = false;
    {
        std::lock_guard lock(s->mu);
        if (s->ended) return Ctx(s);
        // Only an earlier deadline replaces the inherited one. For example, a 5 s timeout under a
        // parent due in 2 s keeps the 2 s deadline, gets no timer and ends when the parent does.
        if (!s->deadline || at < *s->deadline) {
            s->deadline = at;
            // Kept for the timer: the text it ends the context with.
            s->why = Error::make("timed out after " +
                                 durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(after)));
            sooner = true;
        }
    }
    // An inherited earlier deadline ends this one through its parent.
    if (sooner) addTimer(s, at);
    return Ctx(s);
}

void Ctx::cancel() const {
    if (s_) s_->end(errCancelled, false);
}

bool Ctx::done() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->ended;
}

bool Ctx::timedOut() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->ended && s_->timedOut;
}

Result<void> Ctx::err() const {
    if (!s_) return {};
    std::lock_guard lock(s_->mu);
    if (!s_->ended) return {};
    return fail(*s_->why);
}

std::optional<Ctx::Clock::time_point> Ctx::deadline() const {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    return s_->deadline;
}

int Ctx::remainingMs() const {
    auto d = deadline();
    if (!d) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
    // A passed deadline gives 0, and anything above INT32_MAX ms is capped so the result fits an
    // int.
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
}

int Ctx::fd() const {
    if (!s_) return -1;
    std::lock_guard lock(s_->mu);
    if (s_->efd < 0) {
        // Made already signalled when the context has ended, so a poll on it returns at once;
        // otherwise end() writes to it.
        s_->efd = ::eventfd(s_->ended ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    return s_->efd;
}

Ctx::Registration::~Registration() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mu); // waits for a run in progress
        slot_->fn = nullptr;
    }
    if (auto owner = slot_->owner.lock()) {
        std::lock_guard lock(owner->mu);
        owner->slots.erase(slot_->id);
    }
}

Ctx::Registration& Ctx::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        // The old slot moves into a temporary whose destructor unregisters it, and this takes o's
        // slot.
        Registration old;
        old.slot_ = std::exchange(slot_, std::move(o.slot_));
    } // old's destructor waits for a run in progress and unregisters
    return *this;
}

Ctx::Registration Ctx::onDone(std::function<void()> fn) const {
    Registration r;
    if (!s_) return r;
    auto slot = std::make_shared<Registration::Slot>();
    {
        std::lock_guard lock(s_->mu);
        if (!s_->ended) {
            slot->fn = std::move(fn);
            slot->owner = s_;
            slot->id = s_->nextSlot++;
            s_->slots.emplace(slot->id, slot);
            r.slot_ = std::move(slot);
            return r;
        }
    }
    // The context has already ended, so fn runs here on the caller's thread, outside the lock, and
    // the returned handle is empty.
    fn();
    return r;
}

} // namespace vesk
