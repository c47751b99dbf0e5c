/*
 * Opens shared libraries named libvesk-<module>.so that sit beside the running executable and
 * looks up symbols in them. Each opened handle is cached by module name for the life of the
 * process under a mutex.
 */
#include "base/module.h"

#include <climits>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "base/files.h"

namespace vesk {

std::string executableDir() {
    char buf[PATH_MAX];
    // readlink does not add a terminator, so n is the path length; on failure the current
    // directory is used.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    return dirName(std::string_view(buf, static_cast<size_t>(n)));
}

Result<void*> moduleSymbol(std::string_view module, const char* symbol) {
    static std::mutex mu;
    // std::less<> lets find take the string_view without building a string.
    static std::map<std::string, void*, std::less<>> handles;
    std::lock_guard lock(mu);
    auto it = handles.find(module);
    void* handle = nullptr;
    if (it != handles.end()) {
        handle = it->second;
    } else {
        std::string path = joinPath(executableDir(), "libvesk-" + std::string(module) + ".so");
        // Failed loads are not cached, so a later call tries again.
        if (!fileExists(path)) return fail("the " + std::string(module) + " module is missing (" + path + ")");
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return fail("the " + std::string(module) + " module could not be loaded: " + ::dlerror());
        handles.emplace(std::string(module), handle);
    }
    void* sym = ::dlsym(handle, symbol);
    if (!sym) return fail("the " + std::string(module) + " module lacks " + symbol);
    return sym;
}

} // namespace vesk
