#include "hosting/hostingapp.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include "base/cancel.h"
#include "base/json_record.h"
#include "cloud/client.h"
#include "hosting/hostingclient.h"
#include "platform/http.h"

namespace vesk {

namespace {

std::atomic<uint64_t>& streamCounter() {
    static std::atomic<uint64_t> n{0};
    return n;
}

// The line queue between the reader and the stream task.
struct lineQueue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<HostingLogLine> lines;
    bool closed = false;
    std::optional<Error> readError;
};

// Splits the body into lines and the lines into events.
struct sseParser {
    std::string partial;
    std::string event;
    bool tooLong = false;

    // Calls onLine for each "line" event's data; false when a line is too long.
    template <class F>
    bool feed(std::string_view chunk, F&& onLine) {
        size_t start = 0;
        for (;;) {
            size_t nl = chunk.find('\n', start);
            if (nl == std::string_view::npos) {
                partial.append(chunk.substr(start));
                if (partial.size() > kHostingLogLineMax) return !(tooLong = true);
                return true;
            }
            partial.append(chunk.substr(start, nl - start));
            if (partial.size() > kHostingLogLineMax) return !(tooLong = true);
            if (!partial.empty() && partial.back() == '\r') partial.pop_back();
            if (!line(partial, onLine)) return false;
            partial.clear();
            start = nl + 1;
        }
    }
    template <class F>
    bool line(const std::string& l, F&& onLine) {
        if (l.empty()) event.clear();
        else if (l.rfind("event: ", 0) == 0) event = l.substr(7);
        else if (l.rfind("data: ", 0) == 0 && event == "line") {
            auto j = parseJson(std::string_view(l).substr(6));
            if (j && j->is_object()) {
                HostingLogLine out;
                if (rec::read(*j, out, rec::Mode::lenient)) return onLine(std::move(out));
            }
        }
        return true;
    }
};

} // namespace

Result<void> readHostingLog(std::stop_token stop, const std::string& token, const std::string& address,
                            const std::function<void(std::vector<HostingLogLine>)>& onBatch,
                            std::chrono::milliseconds tick) {
    auto q = std::make_shared<lineQueue>();
    std::stop_source readerStop;
    std::stop_callback forward(stop, [&readerStop] { readerStop.request_stop(); });
    int status = 0;
    std::string failedBody;
    std::optional<Error> transport;

    std::jthread reader([&, q] {
        sseParser parser;
        http::Request r;
        r.url = address;
        r.headers = {{"Authorization", "Bearer " + token}, {"Accept", "text/event-stream"}};
        r.maxBody = 0;
        r.stop = readerStop.get_token();
        r.onHead = [&](const http::Response& head) {
            status = head.status;
            return true;
        };
        r.onBody = [&](std::string_view chunk) {
            if (status >= 400) {
                failedBody.append(chunk.substr(0, 65536 - std::min<size_t>(65536, failedBody.size())));
                return failedBody.size() < 65536;
            }
            return parser.feed(chunk, [&](HostingLogLine line) {
                std::unique_lock lock(q->mu);
                if (!q->cv.wait(lock, readerStop.get_token(), [&] { return q->lines.size() < kHostingLogQueue; }))
                    return false;
                q->lines.push_back(std::move(line));
                q->cv.notify_all();
                return true;
            });
        };
        auto res = http::send(r);
        std::lock_guard lock(q->mu);
        if (parser.tooLong) q->readError = Error::make("reading the log: a line is longer than 1 MiB");
        else if (!res && status < 400 && !readerStop.stop_requested()) {
            if (status == 0) transport = res.error();
            else q->readError = res.error();
        }
        q->closed = true;
        q->cv.notify_all();
    });

    auto deliver = [&](std::vector<HostingLogLine>& batch) {
        if (batch.empty()) return;
        onBatch(std::move(batch));
        batch.clear();
    };
    std::vector<HostingLogLine> batch;
    auto nextTick = std::chrono::steady_clock::now() + tick;
    for (;;) {
        std::unique_lock lock(q->mu);
        q->cv.wait_until(lock, stop, nextTick, [&] { return !q->lines.empty() || q->closed; });
        if (stop.stop_requested()) {
            lock.unlock();
            readerStop.request_stop();
            reader.join();
            return fail(errCancelled);
        }
        while (!q->lines.empty()) {
            batch.push_back(std::move(q->lines.front()));
            q->lines.pop_front();
        }
        q->cv.notify_all();
        if (q->closed) {
            lock.unlock();
            reader.join();
            if (transport) return fail(makeCloudUnreachable(*transport));
            if (status >= 400) return fail(checkSession(token, httpFailure(status, failedBody)));
            deliver(batch);
            if (stop.stop_requested()) return fail(errCancelled);
            if (q->readError) return fail(*q->readError);
            return {};
        }
        lock.unlock();
        if (std::chrono::steady_clock::now() >= nextTick) {
            deliver(batch);
            nextTick = std::chrono::steady_clock::now() + tick;
        }
    }
}

HostingLogStreams::HostingLogStreams(Emit emit) : emit_(std::move(emit)) {}

HostingLogStreams::~HostingLogStreams() {
    std::vector<task> threads;
    {
        std::lock_guard lock(mu_);
        for (auto& [_, s] : live_) s.request_stop();
        threads = std::move(threads_);
    }
    threads.clear(); // joins
}

Result<std::string> HostingLogStreams::start(const std::string& app, const std::string& environment, int64_t tail) {
    TRY(hostingClient());
    std::stop_source stop;
    std::string id = "log-" + std::to_string(++streamCounter());
    std::string address = cloudAPIBase() + envPath(app, environment).insert(0, "/v1/hosting") +
                          "/logs/stream?tail=" + std::to_string(tail);
    std::vector<task> ended;
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            ended.push_back(std::move(*it));
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    live_[id] = stop;
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(task{done, std::jthread([this, id, address, stop, done] {
        std::string token = storedSessionToken();
        auto res = readHostingLog(stop.get_token(), token, address, [&](std::vector<HostingLogLine> lines) {
            emit_("hosting:log", Json{{"stream", id}, {"lines", rec::encode(lines)}});
        });
        std::string err;
        if (!res && !res.error().is(errCancelled)) err = res.error().message();
        Json end{{"stream", id}};
        if (!err.empty()) end["error"] = err;
        emit_("hosting:log:end", end);
        {
            std::lock_guard l(mu_);
            live_.erase(id);
        }
        done->store(true);
    })});
    return id;
}

void HostingLogStreams::stop(const std::string& id) {
    std::optional<std::stop_source> found;
    {
        std::lock_guard lock(mu_);
        auto it = live_.find(id);
        if (it == live_.end()) return;
        found = it->second;
        live_.erase(it);
    }
    found->request_stop();
}

size_t HostingLogStreams::running() {
    std::lock_guard lock(mu_);
    return live_.size();
}

} // namespace vesk
