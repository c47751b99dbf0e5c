/*
 * Appends formatted diagnostic lines to terminal.log in the data folder. Each call formats the
 * message, prefixes a local timestamp with milliseconds, then under one process-wide mutex ensures
 * the folder exists, cuts an oversized file to its newer half and appends with a fresh open. A
 * failure at any step drops the line without reporting it.
 */
#include "terminal/termlog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/files.h"
#include "store/datadir.h"

namespace vesk {

namespace {
std::mutex logMu;
constexpr off_t kLogLimit = 524'288;
} // namespace

std::string termLogPath() { return joinPath(dataDir(), "terminal.log"); }

void termLog(const char* fmt, ...) {
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote, so a message longer than 4095
    // bytes is cut to what fits and a negative result gives an empty text.
    std::string text(msg, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof msg - 1));

    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm tm;
    ::localtime_r(&tv.tv_sec, &tm);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = stamp;
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d ", static_cast<int>(tv.tv_usec / 1000));
    line += ms;
    line += text;
    line += '\n';

    std::lock_guard lock(logMu);
    std::string dir = dataDir();
    if (!ensureDir(dir, kSharedDir)) return;
    std::string path = termLogPath();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogLimit) {
        if (auto whole = readFileCapped(path, 64u << 20)) {
            // The trim keeps the second half by bytes, so the first kept line may start partway
            // through a line.
            std::string newer = whole->substr(whole->size() / 2);
            (void)writeFileAtomic(path, newer, kPrivateFile);
        }
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFile);
    if (fd < 0) return;
    [[maybe_unused]] auto w = ::write(fd, line.data(), line.size());
    ::close(fd);
}

} // namespace vesk
