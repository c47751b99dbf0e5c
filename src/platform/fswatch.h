// File-system change notification on folders (inotify): events carry the changed path.
#pragma once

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
    // Wakes a waiting next() and makes every later one return nullopt. Safe from any thread.
    void close();

private:
    FsNotifier(int inotifyFd, int wakeFd);
    struct State;
    std::unique_ptr<State> st_;
};

} // namespace vesk
