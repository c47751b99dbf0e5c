// File-system change notification on folders (inotify): events carry the changed path.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace vesk {

struct FsEvent {
    std::string path; // the folder joined with the entry's name (the folder itself when no name)
};

class FsNotifier {
public:
    static Result<std::unique_ptr<FsNotifier>> create();
    ~FsNotifier();
    FsNotifier(const FsNotifier&) = delete;
    FsNotifier& operator=(const FsNotifier&) = delete;

    // Watches one folder (not its subfolders) for entries created, written, moved or removed.
    Result<void> add(const std::string& dir);
    // Waits for the next event; nullopt once the notifier is closed. Errors other than closing
    // are reported as nullopt only after close; a failed read is retried.
    std::optional<FsEvent> next();
    // The same, giving up after timeout with nullopt (closed() tells the two apart).
    std::optional<FsEvent> next(std::chrono::milliseconds timeout);
    // Wakes a waiting next() and makes every later one return nullopt. Safe from any thread.
    void close();
    bool closed() const;

private:
    FsNotifier(int inotifyFd, int wakeFd);
    std::optional<FsEvent> wait(std::optional<std::chrono::steady_clock::time_point> deadline);
    struct State;
    std::unique_ptr<State> st_;
};

} // namespace vesk
