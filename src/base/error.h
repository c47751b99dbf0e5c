// Errors: a short lower-case message, optionally wrapping a cause behind a context prefix.
// Fixed errors are made once and compared by identity through `is`.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vesk {

class [[nodiscard]] Error {
public:
    // A new error with its own message.
    static Error make(std::string message);
    // The same error with a context before it: "context: cause".
    static Error wrap(const Error& cause, std::string context);

    // The full text, contexts and causes joined by ": ".
    std::string message() const;
    // True when `fixed` is this error or any cause behind it.
    bool is(const Error& fixed) const;
    // The innermost error.
    Error root() const;

    // A typed error: `detail` rides along and is found by find<T>() through any wraps. Its text
    // is `message` alone; a given cause is not printed but still answers is() and find(), and
    // cause() gives it back.
    template <class T>
    static Error typed(std::string message, T detail, const Error* cause = nullptr) {
        auto d = std::make_shared<const T>(std::move(detail));
        return Error(std::make_shared<const Node>(
            Node{std::move(message), cause ? cause->node_ : nullptr, d, &tagOf<T>, true}));
    }
    // The detail of the outermost typed error of that type in the chain; nullptr when none.
    template <class T>
    const T* find() const {
        for (const Node* n = node_.get(); n; n = n->cause.get())
            if (n->tag == &tagOf<T>) return static_cast<const T*>(n->detail.get());
        return nullptr;
    }
    // What this error wraps, if anything.
    bool hasCause() const { return node_->cause != nullptr; }
    Error cause() const { return node_->cause ? Error(node_->cause) : *this; }

private:
    template <class T>
    static inline const char tagOf = 0;
    struct Node {
        std::string text;
        std::shared_ptr<const Node> cause;
        std::shared_ptr<const void> detail = nullptr;
        const void* tag = nullptr;
        bool quiet = false; // message() stops here
    };
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error::make(std::move(message))); }
inline std::unexpected<Error> fail(const Error& err) { return std::unexpected(err); }
inline Error wrap(const Error& err, std::string context) { return Error::wrap(err, std::move(context)); }

// printf-style message builder for errors.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace vesk

// Propagates the error of a Result; yields its value otherwise.
#define TRY(expr)                                                           \
    ({                                                                      \
        auto&& _vesk_try = (expr);                                          \
        if (!_vesk_try) return std::unexpected(std::move(_vesk_try).error()); \
        std::move(_vesk_try).value();                                       \
    })

// Like TRY, but wraps the error with a context first.
#define TRY_CTX(expr, ctx)                                                  \
    ({                                                                      \
        auto&& _vesk_try = (expr);                                          \
        if (!_vesk_try) return std::unexpected(::vesk::wrap(_vesk_try.error(), ctx)); \
        std::move(_vesk_try).value();                                       \
    })
