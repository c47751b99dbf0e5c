/*
 * Implements Error as an immutable chain of shared nodes, each pointing at its cause. Wrapping
 * shares the cause node, and is() compares by pointer identity.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace vesk {

Error Error::make(std::string message) {
    return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::wrap(const Error& cause, std::string context) {
    return Error(std::make_shared<const Node>(Node{std::move(context), cause.node_}));
}

std::string Error::message() const {
    std::string out;
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
        if (!out.empty()) out += ": ";
        out += n->text;
        // A typed error's node is quiet, so its text ends the message and its cause is left out.
        if (n->quiet) break;
    }
    return out;
}

bool Error::is(const Error& fixed) const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
        if (n == fixed.node_.get()) return true;
    return false;
}

Error Error::root() const {
    auto n = node_;
    while (n->cause) n = n->cause;
    return Error(n);
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<size_t>(n));
        // size + 1 leaves room for the terminator vsnprintf writes. This pass uses ap, because
        // copy was used up measuring.
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    }
    va_end(ap);
    return out;
}

} // namespace vesk
