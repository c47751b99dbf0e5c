// Bound operations: what the page may call on App.
//
// Each area registers its operations in its binding file (<area>/bound/<concern>.cpp: the only
// files outside shell/ that include shell/), in one function that shell/bindings.cpp calls:
//
//   void bindGit(BoundTable& t) {
//       t.add("GitInfo", [](App&, std::string folder) { return gitInfo(folder); });
//       t.add("FetchRepo", [](App& app, std::string repo) { return FetchRepo(app, repo); });
//   }
//
// The parameters after App& are decoded from the page's argument array in order (a missing or
// mistyped argument is an error that names it). The result may be void, a value, Result<void>
// or Result<T>; values become JSON through their field lists, an error reaches the page as its
// text, unchanged. The page addresses an operation by the 32-bit FNV-1a hash of "App.<name>";
// the TypeScript bindings (frontend/src/generated/bindings.ts) are generated from this registry
// by vesk-bindgen at build time, and two names with one id fail the build there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_record.h"

namespace vesk {

class App;

struct BoundOp {
    std::string name;                 // "GetAppInfo"; the qualified name is "App." + name
    uint32_t id = 0;                  // fnv1a32 of the qualified name
    std::vector<std::string> params;  // TypeScript types of the parameters
    std::string result;               // TypeScript type of the result
    std::function<Result<Json>(App&, const Json& args)> handler;
};

constexpr uint32_t fnv1a32(std::string_view s) {
    uint32_t h = 2166136261u;
    for (char c : s) {
        h ^= static_cast<uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

std::string qualifiedOpName(std::string_view name);

// Every operation, in registration order (bindAll runs on the first call).
const std::vector<BoundOp>& boundOps();
// Two operations whose ids collide, as "A and B"; empty when there is none.
std::string boundIdCollision();

// Runs one operation with its JSON argument array.
Result<Json> callBound(App& app, uint32_t id, const Json& args);
// The same from the page's text ({"id": n, "args": [...]}); never throws.
Result<std::string> callBoundText(App& app, std::string_view message);

namespace bound {

template <class T> struct tsType { static std::string name() { return "any"; } };
template <> struct tsType<std::string> { static std::string name() { return "string"; } };
template <> struct tsType<bool> { static std::string name() { return "boolean"; } };
template <> struct tsType<Json> { static std::string name() { return "unknown"; } };
template <class T> struct tsType<std::vector<T>> {
    static std::string name() { return tsType<T>::name() + "[]"; }
};
template <class T> struct tsType<std::optional<T>> {
    static std::string name() { return tsType<T>::name() + " | null"; }
};
template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct tsType<T> { static std::string name() { return "number"; } };

template <class T> struct isOptional : std::false_type {};
template <class T> struct isOptional<std::optional<T>> : std::true_type {};

template <class T> struct resultOf { using type = T; };
template <class T> struct resultOf<Result<T>> { using type = T; };

template <class T>
Result<T> decodeArg(const Json& args, size_t i, std::string_view op) {
    if (i >= args.size()) {
        if constexpr (isOptional<T>::value) return T{};
        return fail(format("%.*s: missing argument %zu", int(op.size()), op.data(), i + 1));
    }
    try {
        return args[i].template get<T>();
    } catch (const nlohmann::json::exception& e) {
        return fail(format("%.*s: argument %zu: %s", int(op.size()), op.data(), i + 1, e.what()));
    }
}

template <class R>
Result<Json> encodeResult(R&& r) {
    using T = std::decay_t<R>;
    if constexpr (std::is_same_v<T, Result<void>>) {
        if (!r) return std::unexpected(r.error());
        return Json(nullptr);
    } else if constexpr (requires { typename T::error_type; } ) {
        if (!r) return std::unexpected(r.error());
        return Json(*r);
    } else {
        return Json(std::forward<R>(r));
    }
}

// GCC 12 takes the decoded tuple's errors for maybe uninitialized once enough of this is inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class F, class... Args, size_t... I>
Result<Json> invoke(F& fn, App& app, const Json& args, [[maybe_unused]] std::string_view op,
                    std::index_sequence<I...>) {
    std::tuple<Result<std::decay_t<Args>>...> decoded{decodeArg<std::decay_t<Args>>(args, I, op)...};
    Result<Json> bad = Json();
    ((std::get<I>(decoded) ? void() : void(bad = std::unexpected(std::get<I>(decoded).error()))), ...);
    if (!bad) return bad;
    using R = std::invoke_result_t<F&, App&, Args...>;
    if constexpr (std::is_void_v<R>) {
        fn(app, std::move(*std::get<I>(decoded))...);
        return Json(nullptr);
    } else {
        return encodeResult(fn(app, std::move(*std::get<I>(decoded))...));
    }
}
#pragma GCC diagnostic pop

template <class F, class Sig> struct maker;
template <class F, class R, class C, class... Args>
struct maker<F, R (C::*)(App&, Args...) const> {
    static BoundOp make(std::string name, F fn) {
        BoundOp op;
        op.name = std::move(name);
        op.id = fnv1a32(qualifiedOpName(op.name));
        (op.params.push_back(tsType<std::decay_t<Args>>::name()), ...);
        if constexpr (std::is_void_v<R> || std::is_same_v<R, Result<void>>) op.result = "void";
        else op.result = tsType<typename resultOf<R>::type>::name();
        std::string opName = op.name;
        op.handler = [fn = std::move(fn), opName](App& app, const Json& args) mutable -> Result<Json> {
            return invoke<F, Args...>(fn, app, args, opName, std::index_sequence_for<Args...>{});
        };
        return op;
    }
};

template <class F>
BoundOp makeBoundOp(std::string name, F fn) {
    return maker<F, decltype(&F::operator())>::make(std::move(name), std::move(fn));
}

} // namespace bound

// What a binding file adds its operations to.
class BoundTable {
public:
    template <class F>
    void add(const char* name, F fn) {
        ops.push_back(bound::makeBoundOp(name, std::move(fn)));
    }
    std::vector<BoundOp> ops;
};

// Every area's operations, in the order of the list in shell/bindings.cpp.
void bindAll(BoundTable& t);

} // namespace vesk
