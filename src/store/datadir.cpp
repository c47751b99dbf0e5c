/*
 * Works out the per-user data folder path from XDG_DATA_HOME, then HOME, then the password
 * database. The process ends when none of them yields a home folder.
 */
#include "store/datadir.h"

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "base/files.h"

namespace vesk {

std::string dataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored, and the HOME fallback is used instead.
    if (xdg && xdg[0] == '/') return joinPath(xdg, "Vesk");
    const char* home = std::getenv("HOME");
    std::string h = home && home[0] ? home : "";
    if (h.empty()) {
        // Reached only when HOME is unset or empty.
        if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) {
        std::fputs("Vesk cannot find this user's local application data folder: no home folder\n", stderr);
        std::exit(1);
    }
    return joinPath(joinPath(h, ".local/share"), "Vesk");
}

} // namespace vesk
