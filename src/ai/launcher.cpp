/*
 * Runs `vesk claude`: it gathers the configured providers and their keys, starts a local model
 * gateway, writes a private temporary Claude Code settings file that points at that gateway,
 * prints a banner, and runs Claude Code as a child on the same terminal with an environment that
 * also points at the gateway. The order matters: the gateway must be up before the settings and
 * environment are built, because both carry its address and token. Signal handlers guard the
 * settings file from its creation until its removal. After the child exits, the model the gateway
 * last resolved is saved as the next start model, then the file is removed and the gateway closed.
 */
#include "ai/launcher.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "ai/gateway.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "store/config.h"

// The process environment, a null-terminated array of NAME=value strings; mergedEnv walks it to
// build the child's environment.
extern char** environ;

namespace vesk {

namespace {

// Every model-picker option carries this same behavesAs value, whichever provider it belongs to.
constexpr const char* kBehavesAs = "claude-opus-4-8";
// "VESK" in block letters, 12 columns.
constexpr const char* kArt[3] = {"▌ ▐ ▛▀ ▞▀ ▌▞", "▐ ▌ ▛▘ ▝▚ ▛▖", " ▀  ▀▀ ▀▘ ▘▝"};

// Builds the whole line first so the text and its newline go out in one fwrite, then flushes so it
// shows ahead of anything the child later writes to the same terminal.
void errLine(const std::string& text) {
    std::string s = text + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// Loops because write may take only part of the text. EINTR retries, while any other error or a
// zero-byte write returns with the rest unwritten and no report.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// A set, non-empty $HOME wins; otherwise the password entry of the real user id is used. An empty
// result makes writeSessionSettings start from an empty settings object.
std::string homeFolder() {
    if (auto h = getEnv("HOME"); h && !h->empty()) return *h;
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For example, "▸ a" is 5
// bytes but 3 characters, so wrapList measures the arrow and block glyphs in columns rather than
// bytes.
size_t utf8Chars(std::string_view s) {
    return static_cast<size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The session settings file is deleted however the command ends: by its own return, or by a
// SIGTERM or SIGHUP (and ^C before Claude Code runs), whose handler removes it and then ends
// the process as the signal would have.
char gSettingsPath[PATH_MAX];
// SIGINT and SIGQUIT are guarded only until runClaudeChild's onStart sets them to ignored; SIGTERM
// and SIGHUP stay guarded for the whole run.
constexpr int kCleanupSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Touches only a fixed char array and calls unlink, signal and raise, with no std::string or
// allocation inside the handler. Restoring the default action before re-raising ends the process
// with the signal's own status.
void removeSettingsAndDie(int sig) {
    if (gSettingsPath[0]) ::unlink(gSettingsPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A path too long for the buffer, terminator included, installs no handlers at all. Otherwise the
// path and its NUL are copied before any handler goes in, so a handler never sees a partly copied
// path.
void guardSettingsFile(const std::string& path) {
    if (path.size() >= sizeof gSettingsPath) return;
    std::memcpy(gSettingsPath, path.c_str(), path.size() + 1);
    // sa_flags stays zero, so SA_RESTART is not set, and the empty mask blocks no extra signals
    // while the handler runs.
    struct sigaction sa {};
    sa.sa_handler = removeSettingsAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCleanupSignals) ::sigaction(sig, &sa, nullptr);
}

// Clearing the buffer after unlinking means a signal that arrives later finds an empty path and
// only ends the process.
void removeSettingsFile(const std::string& path) {
    ::unlink(path.c_str());
    gSettingsPath[0] = 0;
}

// Does nothing when the gateway resolved no message request. The store is reloaded first so that
// changes made on disk during the session are kept. The callback returns false when the saved
// start model already matches, and the result of changeProviders is discarded.
void rememberLastModel(configStore& store, const gateway& gw) {
    std::string last = gw.LastModel();
    if (last.empty()) return;
    store.reloadIfChanged();
    (void)changeProviders(store, [&](ProvidersStored& s) -> Result<bool> {
        if (s.startModel == last) return false;
        s.startModel = last;
        return true;
    });
}

} // namespace

// A later flag overrides an earlier one, and a trailing --model or -m with no value is dropped.
// For example, {"-m","a","--resume","--model=b"} gives model "b" and rest {"--resume"}.
ModelFlag splitModelFlag(const std::vector<std::string>& arguments) {
    ModelFlag out;
    for (size_t i = 0; i < arguments.size(); i++) {
        const std::string& a = arguments[i];
        if (a == "--model" || a == "-m") {
            if (i + 1 < arguments.size()) out.model = arguments[++i];
        } else if (a.starts_with("--model=")) {
            out.model = a.substr(8);
        } else {
            out.rest.push_back(a);
        }
    }
    return out;
}

// Each line pads the full model id to 38 columns before the display name; a longer id just pushes
// the name right.
std::string modelMenuText(const std::vector<Provider>& ready) {
    if (ready.empty()) return "No models yet. Add a provider API key in Settings, under AI & Agents.\n";
    std::string out;
    for (const auto& p : ready) {
        out += p.name + "\n";
        for (const auto& m : p.models) out += format("  %-38s %s\n", fullModelID(p, m).c_str(), m.name.c_str());
    }
    return out;
}

// A non-object user document is replaced by an empty object. Everything else in it passes through
// except modelPicker and the four env names. The picker lists every ready model, with
// replaceBuiltInOptions set.
Json sessionSettings(Json user, const std::vector<Provider>& ready, const std::string& base, const std::string& token,
                     const std::string& launchModel) {
    if (!user.is_object()) user = Json::object();
    Json options = Json::array();
    for (const auto& p : ready)
        for (const auto& m : p.models)
            options.push_back({{"model", fullModelID(p, m)}, {"label", p.name + " · " + modelLabel(p, m)},
                               {"behavesAs", kBehavesAs}});
    user["modelPicker"] = {{"options", options}, {"replaceBuiltInOptions", true}};
    // Claude Code applies the settings' env over its environment: a user's own base address or
    // key there would bypass the gateway or go out with every request.
    Json env = user.contains("env") && user["env"].is_object() ? user["env"] : Json::object();
    env["ANTHROPIC_BASE_URL"] = base;
    env["ANTHROPIC_AUTH_TOKEN"] = token;
    env["ANTHROPIC_MODEL"] = launchModel;
    env["ANTHROPIC_API_KEY"] = "";
    user["env"] = env;
    return user;
}

// The user's ~/.claude/settings.json is read with a 16 MiB cap. A file that cannot be read, does
// not parse or is not an object is silently replaced by an empty object.
Result<std::string> writeSessionSettings(const gateway& gw, const std::string& launchModel) {
    Json user = Json::object();
    if (std::string home = homeFolder(); !home.empty()) {
        if (auto text = readFileCapped(joinPath(home, ".claude/settings.json"), 16u << 20))
            if (auto j = parseJson(*text); j && j->is_object()) user = *j;
    }
    auto [base, token] = gw.endpoint();
    std::string text = dumpJson(sessionSettings(std::move(user), gw.providers(), base, token, launchModel), 2);
    std::string tmp = getEnv("TMPDIR").value_or("");
    if (tmp.empty()) tmp = "/tmp";
    std::string path = joinPath(tmp, "vesk-claude-XXXXXX.json");
    // The 5 keeps the ".json" suffix after the six Xs that mkstemps replaces in place through
    // path.data().
    int fd = ::mkstemps(path.data(), 5); // 0600, created exclusively
    if (fd < 0) return fail(wrap(Error::make(std::strerror(errno)), "preparing the session settings"));
    size_t off = 0;
    // Partial writes advance off. On any failure the descriptor is closed and the half-written
    // file is unlinked, so no copy of the gateway token is left in the temp folder.
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return fail(format("writing %s: %s", path.c_str(), std::strerror(e)));
        }
        off += static_cast<size_t>(n);
    }
    // close can report a deferred write error, so its failure also removes the file.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return fail(format("writing %s: %s", path.c_str(), std::strerror(e)));
    }
    return path;
}

// Items are joined by two spaces. When the next item would pass the usable width, the line breaks
// and the continuation is indented by indent spaces. Widths below 20 become 20, and the first item
// on a line is never broken. For example, at width 20 with three 8-letter items, running is 18
// after two items; 18+2+8 > 20, so the third starts a new line.
std::string wrapList(const std::vector<std::string>& items, int width, int indent) {
    size_t usable = static_cast<size_t>(std::max(width, 20));
    std::string out;
    size_t running = 0;
    for (size_t i = 0; i < items.size(); i++) {
        if (i > 0) {
            if (running + 2 + items[i].size() > usable) {
                out += "\n";
                out.append(static_cast<size_t>(std::max(indent, 0)), ' ');
                running = 0;
            } else {
                out += "  ";
                running += 2;
            }
        }
        out += items[i];
        running += utf8Chars(items[i]);
    }
    return out;
}

// nameWidth is the longest provider name in bytes. Each list gets width - nw - 4 columns, where
// the 4 is the two-space margin plus the two-space gap of the format, and continuation lines
// indent by nw + 4 so they sit under the first label.
std::string sessionHeaderText(const std::vector<Provider>& ready, const std::string& launchModel, int width) {
    size_t models = 0, nameWidth = 0;
    for (const auto& p : ready) {
        models += p.models.size();
        nameWidth = std::max(nameWidth, p.name.size());
    }
    std::string out = "\n";
    out += format("  %s\n", kArt[0]);
    out += format("  %s   %zu model%s · %zu providers\n", kArt[1], models, models == 1 ? "" : "s", ready.size());
    out += format("  %s   /model switches, mid-session\n", kArt[2]);
    out += "\n";
    int nw = static_cast<int>(nameWidth);
    for (const auto& p : ready) {
        std::string marked;
        std::vector<std::string> labels;
        for (const auto& m : p.models) {
            // Only the first model whose full id equals the launch model is marked; it goes to the
            // front, and the others are sorted by label.
            if (marked.empty() && fullModelID(p, m) == launchModel) marked = "▸ " + modelLabel(p, m);
            else labels.push_back(modelLabel(p, m));
        }
        std::ranges::sort(labels);
        if (!marked.empty()) labels.insert(labels.begin(), marked);
        out += format("  %-*s  %s\n", nw, p.name.c_str(), wrapList(labels, width - nw - 4, nw + 4).c_str());
    }
    out += "\n";
    return out;
}

int terminalWidth() {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 80;
    return ws.ws_col > 20 ? ws.ws_col : 80;
}

// Entries without '=' are always kept. An override with an empty value therefore removes that name
// entirely. For example, with HOME=/h and ANTHROPIC_API_KEY=k in ours and overrides
// {ANTHROPIC_API_KEY:"", ANTHROPIC_MODEL:m}, the child gets HOME=/h and ANTHROPIC_MODEL=m.
std::vector<std::string> mergedEnv(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos && overrides.contains(std::string(entry.substr(0, eq)))) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides)
        if (!value.empty()) out.push_back(name + "=" + value);
    return out;
}

int runClaudeChild(const std::string& path, const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& overrides) {
    ProcessSpec spec;
    spec.argv.push_back(path);
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    if (!overrides.empty()) spec.env = mergedEnv(overrides);
    // Claude Code shares our terminal and process group: in a group of its own it could not
    // read the terminal and would never see ^C. We ignore ^C and quit only from now on (an
    // ignored signal would survive into the child's exec), so a key typed at the terminal is
    // Claude Code's alone.
    spec.inheritStdio = true;
    spec.onStart = [](int) {
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGQUIT, SIG_IGN);
    };
    // A failure to start is reported and becomes exit code 1; otherwise the child's own code is
    // passed through.
    auto r = runProcess(spec);
    if (!r) {
        errLine("vesk: starting claude: " + r.error().message());
        return 1;
    }
    return r->exitCode;
}

int runClaudeLaunch(configStore& store, const std::vector<std::string>& arguments) {
    std::vector<Provider> merged = allProviders(providers(store));
    // --list or --models anywhere in the arguments prints the menu and returns before any gateway
    // or child is started.
    if (std::ranges::any_of(arguments, [](const std::string& a) { return a == "--list" || a == "--models"; })) {
        writeAll(STDOUT_FILENO, modelMenuText(readyProviders(merged)));
        return 0;
    }
    ModelFlag flag = splitModelFlag(arguments);
    // With no --model, the start model saved by an earlier run through rememberLastModel is used.
    if (flag.model.empty()) flag.model = providers(store).startModel;
    auto claude = lookPath("claude");
    if (!claude) {
        errLine("vesk: claude is not on your PATH. Install Claude Code first.");
        return 1;
    }
    std::map<std::string, std::string> keys;
    // A provider whose key lookup yields nothing gets no entry in the key map.
    for (const auto& p : merged)
        if (auto k = providerKeyFor(p)) keys[p.id] = *k;
    auto started = startGateway(merged, keys);
    if (!started) {
        errLine("vesk: " + started.error().message());
        return 1;
    }
    // From here on, every return path closes the gateway.
    gateway& gw = **started;

    const auto& served = gw.providers();
    std::string launch;
    if (!flag.model.empty()) {
        auto found = findModelByID(served, flag.model);
        if (found.found) launch = fullModelID(found.provider, found.model);
        else errLine(format("vesk: %s is not one of your models.", flag.model.c_str()));
    }
    // An unknown or absent model falls back to the first model of the first served provider. This
    // requires gw.providers() to hold at least one provider with at least one model.
    if (launch.empty()) launch = fullModelID(served.front(), served.front().models.front());

    auto settingsPath = writeSessionSettings(gw, launch);
    if (!settingsPath) {
        errLine("vesk: " + settingsPath.error().message());
        (void)gw.Close();
        return 1;
    }
    // Guarding begins as soon as the file exists, so a SIGTERM from here on still removes it.
    guardSettingsFile(*settingsPath);

    auto [base, token] = gw.endpoint();
    // The environment repeats the gateway settings written into the settings file. Provider env
    // entries applied next can overwrite these names, and a later provider overwrites an earlier
    // one with the same name.
    std::map<std::string, std::string> overrides = {
        {"ANTHROPIC_API_KEY", ""},         {"CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY", "1"},
        {"ANTHROPIC_BASE_URL", base},      {"ANTHROPIC_AUTH_TOKEN", token},
        {"ANTHROPIC_MODEL", launch},
    };
    for (const auto& p : served)
        for (const auto& [name, value] : p.env) overrides[name] = value;

    std::string header = sessionHeaderText(served, launch, terminalWidth());
    std::fwrite(header.data(), 1, header.size(), stderr);
    std::fflush(stderr);

    // --settings goes after the user's own arguments.
    std::vector<std::string> childArgs = flag.rest;
    childArgs.push_back("--settings");
    childArgs.push_back(*settingsPath);
    int code = runClaudeChild(*claude, childArgs, overrides);

    // The last model is read while the gateway is still open, before the file is removed and the
    // gateway is closed.
    rememberLastModel(store, gw);
    removeSettingsFile(*settingsPath);
    (void)gw.Close();
    return code;
}

} // namespace vesk
