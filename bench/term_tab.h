// Benchmark support: a terminal tab running bash that passes bytes unchanged, and the printable
// data the benchmarks print through it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "terminal/term.h"

namespace vesk::bench {

// The same pseudo-random bytes every time: printable, no line ends.
inline std::string printableBytes(size_t size) {
    std::string out(size, '\0');
    uint32_t x = 12345;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>('!' + (x >> 24) % 90);
    }
    return out;
}

// printableBytes(size) in dir/data-<size>; its path.
inline std::string printableFile(const std::string& dir, size_t size) {
    std::string path = dir + "/data-" + std::to_string(size);
    std::ofstream(path, std::ios::binary) << printableBytes(size);
    return path;
}

// A terminal manager whose tabs run bash without start-up files.
inline termManagerHooks bashHooks() {
    termManagerHooks h;
    h.shell = {"/bin/bash", "--norc", "--noprofile", "-i"};
    return h;
}

// A 200 by 50 tab in dir whose bytes pass unchanged: no output processing, no echo, no prompt.
// Its id.
inline std::string openBashTab(termManager& m, const std::string& dir) {
    auto s = m.createSession(dir, 200, 50, "", std::nullopt);
    if (!s) std::abort();
    (void)m.writeBytes(s->ID, "stty -opost -echo; PS1=''; PS2=''\r");
    return s->ID;
}

} // namespace vesk::bench
