// The window shell on GTK 3 + WebKitGTK 4.1 (the desktop module). The page comes from the app
// scheme (the packed front end), calls the application through a script message handler with
// reply, receives events as function arguments and reads named byte streams as streaming
// responses of the app scheme. What it needs of the application comes through WindowHost.
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <climits>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "base/appid.h"
#include "base/files.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/assets.h"
#include "platform/desktop/gtk_shell.h"
#include "platform/pipestream.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace vesk {
namespace {

// GLib hands a callback to the main loop under its own locks, which ThreadSanitizer does not see
// (GLib is not built with it). The hand-off is declared instead: what a thread did before it
// queued a callback happens before the callback runs, and what a waited-for callback did happens
// before the wait returns. Anything else a callback shares is still checked.
#if defined(__SANITIZE_THREAD__)
void handOff(void* token) { __tsan_release(token); }
void takeOver(void* token) { __tsan_acquire(token); }
#else
// Without ThreadSanitizer both calls compile to nothing.
void handOff(void*) {}
void takeOver(void*) {}
#endif

#ifdef VESK_AUTOMATION
// Test builds under WebDriver: a dialog is answered by the first line of the file named by
// VESK_TEST_DIALOGS (a button's label, or the chosen path; an empty line cancels), which is
// taken from the file, and not shown. Without the file or with no line left, dialogs show.
std::optional<std::string> scriptedDialogAnswer() {
    auto path = getEnv("VESK_TEST_DIALOGS");
    if (!path || path->empty()) return std::nullopt;
    // The read is capped at 1 MiB; a missing, unreadable or empty file lets the real dialog show.
    auto text = readFileCapped(*path, 1 << 20);
    if (!text || text->empty()) return std::nullopt;
    // Without a newline, the whole text is the answer and the file is left empty, so the next
    // dialog shows for real.
    size_t nl = text->find('\n');
    std::string answer = text->substr(0, nl);
    (void)writeFileAtomic(*path, nl == std::string::npos ? "" : text->substr(nl + 1), kPrivateFile);
    logLine("dialog", "scripted answer: " + answer);
    return answer;
}
#endif

// Runs fn on the user-interface thread (at once when already there) and waits for its result.
template <class T>
T onUIThread(std::function<T()> fn) {
    // On the UI thread already, queuing and then waiting would deadlock, because the loop could
    // not run the task while this thread blocks in get().
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    char token = 0; // lives until the result is in, so the callback may still name it
    // The packaged_task carries fn's result, or its exception, into the future, so an exception
    // thrown by fn rethrows from get() on the calling thread.
    std::packaged_task<T()> task([&] {
        takeOver(&token);
        T result = fn();
        handOff(&token);
        return result;
    });
    auto fut = task.get_future();
    // Released before queuing; it pairs with the takeOver inside the task.
    handOff(&token);
    // The task lives on this stack frame; the callback may use it because this thread does not
    // return before get() has delivered the result.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            (*static_cast<std::packaged_task<T()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        &task);
    // Blocks until the UI loop has run the task.
    T result = fut.get();
    takeOver(&token);
    return result;
}

// Queues fn on the user-interface thread.
void later(std::function<void()> fn) {
    // Heap-owned so it outlives this call; the destroy notify frees it exactly once, whether or
    // not the callback ran.
    auto* box = new std::function<void()>(std::move(fn));
    handOff(box);
    // GLib may run fn before this returns, rather than queuing it, when the calling thread owns
    // the default context or can acquire it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            takeOver(p);
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) {
            takeOver(p); // also when the callback never ran (the loop ended first)
            delete static_cast<std::function<void()>*>(p);
        });
}

// The window name a window or its web view carries.
// The page's address with the mark "reloaded=1" (once) in its query.
std::string reloadedUri(std::string uri) {
    if (auto hash = uri.find('#'); hash != std::string::npos) uri.resize(hash);
    // Already marked: a second termination reloads the same address instead of adding the mark
    // again.
    if (uri.find("reloaded=1") != std::string::npos) return uri;
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "reloaded=1";
}

// track() stores the name on both the window and its view; a widget without one yields an empty
// string.
std::string nameOf(gpointer widget) {
    auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "vesk-name"));
    return name ? name : "";
}

// Owns the GtkApplication and every window of the process. Its WindowShell methods reach the UI
// thread through later() or onUIThread(). wins_, views_, chrome_, the clipboard generations and
// the startup queue are touched only from UI-thread callbacks. handlers_ is the one map guarded by
// a mutex, because setWindowHandlers writes it directly from the caller's thread.
class GtkShell final : public GtkWindowShell {
public:
    // streams_ runs its work through host_.spawn; host_ is declared first and so is initialised
    // first, which means the captured this finds it ready.
    GtkShell(WindowHost host, GtkShellOptions opts)
        : host_(std::move(host)), opts_(opts), streams_([this](std::function<void()> fn) { host_.spawn(std::move(fn)); }) {}

    int run(int argc, char** argv) override;
    bool registerAsInstance();

    // WindowShell
    void emit(std::string_view name, const std::optional<std::string>& dataJson) override {
        // Copies are taken now: the caller's string_view and optional need not outlive the queued
        // lambda.
        std::string n(name), d = dataJson.value_or("");
        later([this, n, d] {
            // Every web view gets every event, session windows included; a page without
            // window.__vesk ignores it.
            for (WebKitWebView* view : views_) {
                GVariantDict dict;
                g_variant_dict_init(&dict, nullptr);
                g_variant_dict_insert(&dict, "name", "s", n.c_str());
                g_variant_dict_insert(&dict, "data", "s", d.c_str());
                // The name and data travel as function arguments, not spliced into script text, so
                // the JSON needs no quoting.
                webkit_web_view_call_async_javascript_function(
                    view, "if (window.__vesk) window.__vesk.dispatch(name, data);", -1, g_variant_dict_end(&dict),
                    nullptr, nullptr, nullptr, nullptr, nullptr);
            }
        });
    }
    void focusMainWindow() override {
        later([this] {
            // The main window may already be destroyed; its destroy handler resets window_.
            if (!window_) return;
            gtk_window_deiconify(GTK_WINDOW(window_));
            gtk_window_present(GTK_WINDOW(window_));
        });
    }
    void quit() override {
        // The quit goes through the UI thread's loop; the application's shutdown signal then calls
        // host_.shutdown.
        later([this] { g_application_quit(G_APPLICATION(gapp_)); });
    }
    std::string messageDialog(const MessageDialog& d) override {
        // d is captured by reference: onUIThread waits, so the caller's dialog description
        // outlives the call.
        return onUIThread<std::string>([this, &d] { return runMessageDialog(d); });
    }
    std::vector<std::string> fileDialog(const FileDialog& d) override {
        // Checked on the calling thread before any hop, so a scripted answer never touches the UI
        // thread; without an answer file the real dialog runs.
        if (opts_.automation) {
            if (auto scripted = scriptedFileDialog(d)) return *scripted;
        }
        return onUIThread<std::vector<std::string>>([this, &d] { return runFileDialog(d); });
    }
    Result<void> copyText(const std::string& text, int clearAfterSeconds) override {
        // Waits until the clipboard is set before returning; the returned true carries nothing,
        // and copyText always reports success.
        onUIThread<bool>([&] {
            setClipboard(text, clearAfterSeconds);
            return true;
        });
        return {};
    }
    void notify(const std::string& id, const std::string& title, const std::string& body) override {
        (void)id;
        // libnotify talks to the notification service synchronously: keep it off the UI thread.
        host_.spawn([title, body] {
            // notify_init runs once per process, on whichever worker gets there first; a failed
            // init silences every later notification.
            static std::once_flag once;
            static bool ready = false;
            std::call_once(once, [] { ready = notify_init("Vesk"); });
            if (!ready) return;
            // Failures to show are dropped, and the reference is released at once either way.
            NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            notify_notification_show(n, nullptr);
            g_object_unref(n);
        });
    }

    void setWindowHandlers(const std::string& name, WindowHandlers h) override {
        // Replaces any handlers stored under that name; no window of that name need exist yet.
        std::lock_guard lock(handlersMu_);
        handlers_[name] = std::move(h);
    }
    void openWindow(const WindowOptions& o) override {
        // The options are copied into the lambda; createWindow ignores a name that is already
        // open.
        later([this, o] { createWindow(o); });
    }
    std::optional<WindowRect> windowRect(const std::string& name) override {
        return onUIThread<std::optional<WindowRect>>([this, &name]() -> std::optional<WindowRect> {
            GtkWindow* w = windowNamed(name);
            // An unknown or already closed window answers nullopt.
            if (!w) return std::nullopt;
            WindowRect r;
            gtk_window_get_position(w, &r.x, &r.y);
            gtk_window_get_size(w, &r.width, &r.height);
            return r;
        });
    }
    void closeWindow(const std::string& name) override {
        later([this, name] {
            if (GtkWindow* w = windowNamed(name)) gtk_window_close(w);
        });
    }
    void focusWindow(const std::string& name) override {
        later([this, name] {
            if (GtkWindow* w = windowNamed(name)) {
                gtk_window_deiconify(w);
                gtk_window_present(w);
            }
        });
    }
    void minimiseWindow(const std::string& name) override {
        later([this, name] {
            if (GtkWindow* w = windowNamed(name)) gtk_window_iconify(w);
        });
    }
    void toggleMaximiseWindow(const std::string& name) override {
        later([this, name] {
            GtkWindow* w = windowNamed(name);
            if (!w) return;
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
        });
    }
    void startWindowMove(const std::string& name) override {
        later([this, name] {
            GtkWindow* w = windowNamed(name);
            int x = 0, y = 0;
            // The page asks on a mouse press; when the button is up again by now, there is no drag.
            if (!w || !primaryButtonDown(&x, &y)) return;
            // Button 1 at the pointer's root coordinates starts a window-manager move;
            // watchMoveEnd then reports when the button is released.
            gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
            watchMoveEnd(name);
        });
    }
    void applyChrome(const WindowChrome& c) override {
        later([this, c] {
            // Kept so that windows created later get the same opacity in createWindow.
            chrome_ = c;
            // The main window is in wins_ under "main", so its opacity changes too.
            for (auto& [name, win] : wins_) gtk_widget_set_opacity(win.window, c.opacity);
        });
    }

private:
    // A window of the application, by name; the user-interface thread's own.
    struct Win {
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        // INT_MIN means no position has been seen yet, so the first configure-event reports a
        // move.
        int lastX = INT_MIN, lastY = INT_MIN;
        // GLib source id of the release poll, or 0 when none runs; this keeps at most one poll per
        // window.
        guint moveEndPoll = 0;
        // Files of the drag over the page, and a drop waiting for them.
        std::vector<std::string> dragPaths;
        // A drop can come before its data or after it; dragPaths and dropped meet in deliverDrop,
        // whichever arrives second.
        bool dropped = false;
        int dropX = 0, dropY = 0;
    };
    // Null for unknown names; meant for the UI thread, which alone touches wins_.
    GtkWindow* windowNamed(const std::string& name) {
        auto it = wins_.find(name);
        return it == wins_.end() ? nullptr : GTK_WINDOW(it->second.window);
    }
    // Returns a copy, so callers invoke the handlers after the lock is released and never call
    // into the application while holding handlersMu_; an unknown name gives empty handlers.
    WindowHandlers handlersOf(const std::string& name) {
        std::lock_guard lock(handlersMu_);
        auto it = handlers_.find(name);
        return it == handlers_.end() ? WindowHandlers{} : it->second;
    }
    static bool primaryButtonDown(int* x, int* y);
    void createWindow(const WindowOptions& o);
    void track(const std::string& name, GtkWidget* window, WebKitWebView* view);
    void onConfigure(const std::string& name);
    void watchMoveEnd(const std::string& name);
    void onDragData(const std::string& name, GdkDragContext* ctx, GtkSelectionData* data);
    void onDrop(const std::string& name, GdkDragContext* ctx, int x, int y);
    void deliverDrop(const std::string& name);

    std::string runMessageDialog(const MessageDialog& d);
    std::vector<std::string> runFileDialog(const FileDialog& d);
    std::optional<std::vector<std::string>> scriptedFileDialog(const FileDialog& d);
    void setClipboard(const std::string& text, int clearAfterSeconds);
    void startup();
    void finishStartup();
    void whenStarted(std::function<void()> fn);
    void createMainWindow();
    WebKitWebView* newWebView();
    int commandLine(GApplicationCommandLine* cmd);
    void serveScheme(WebKitURISchemeRequest* req);
    void serveFromApp(WebKitURISchemeRequest* req, const std::string& path, const std::string& query);
    void onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply);

    WindowHost host_;
    GtkShellOptions opts_;
    StreamHub streams_;
    GtkApplication* gapp_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    // The main window and its view, both cleared by the main window's destroy handler.
    GtkWidget* window_ = nullptr;
    WebKitWebView* mainView_ = nullptr;
    // Every live web view in creation order; each view removes itself on destroy.
    std::vector<WebKitWebView*> views_;
    std::map<std::string, Win> wins_;
    std::optional<WindowChrome> chrome_;
    // Set once the application started; what waited for it, in order of arrival.
    bool started_ = false;
    std::vector<std::function<void()>> untilStarted_;
    std::mutex handlersMu_;
    std::map<std::string, WindowHandlers> handlers_;
    // The generation of the text this process holds on the clipboard; 0 when it holds none.
    uint64_t clipGen_ = 0;
    // clipSeq_ counts every copy; clipGen_ takes a copy's number while that copy owns the
    // clipboard.
    uint64_t clipSeq_ = 0;
};

// A length of -1 means unknown, for a stream whose end comes later; Content-Type is also set on
// the response object besides appearing among the headers.
void finishWith(WebKitURISchemeRequest* req, int status, const Headers& headers, GInputStream* body, gint64 length) {
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : headers) {
        soup_message_headers_append(h, k.c_str(), v.c_str());
        if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(resp, v.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, h); // takes h
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
}

void finishWithBytes(WebKitURISchemeRequest* req, int status, const Headers& headers, GBytes* bytes) {
    // The stream reads the caller's bytes; the caller still releases its own GBytes afterwards.
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    finishWith(req, status, headers, in, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_object_unref(in);
}

void finishWithText(WebKitURISchemeRequest* req, int status, const std::string& text) {
    GBytes* b = g_bytes_new(text.data(), text.size());
    // no-store, so an error answer is never kept, unlike packed files, which are sent with
    // no-cache.
    finishWithBytes(req, status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}, b);
    g_bytes_unref(b);
}

// The packed front end's file for a path; null when it has none.
GBytes* packedFile(const std::string& path, std::string& file) {
    // assetPath refuses "." and ".." segments, so the lookup stays under the /vesk/app prefix; "/"
    // resolves to "/index.html", which is looked up as "/vesk/app/index.html".
    file = assetPath(path);
    return file.empty() ? nullptr
                        : g_resources_lookup_data(("/vesk/app" + file).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

void servePacked(WebKitURISchemeRequest* req, const std::string& path) {
    std::string file;
    GBytes* bytes = packedFile(path, file);
    // No packed file for that path: 404.
    if (!bytes) return finishWithText(req, 404, "not found");
    finishWithBytes(req, 200, assetHeaders(file), bytes);
    g_bytes_unref(bytes);
}

void GtkShell::serveScheme(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    // WebKit may report no path; the root is then used, so the entry page is served.
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    std::string query;
    if (const char* q = std::strchr(uri, '?')) query = q + 1;
    if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);

    // The page and its scripts come from memory at once; the rest needs the application.
    std::string file;
    // Packed files answer at once, even before startup has finished, which lets the page load
    // while finishStartup is still pending.
    if (GBytes* bytes = packedFile(path, file)) {
        finishWithBytes(req, 200, assetHeaders(file), bytes);
        g_bytes_unref(bytes);
        return;
    }
    // The extra reference keeps req alive while it waits in untilStarted_; the queued lambda drops
    // it after serving.
    g_object_ref(req);
    whenStarted([this, req, path, query] {
        serveFromApp(req, path, query);
        g_object_unref(req);
    });
}

void GtkShell::serveFromApp(WebKitURISchemeRequest* req, const std::string& path, const std::string& query) {
    // "/__stream/<name>?c=<conn>" opens the named stream for a connection: "/__stream/log?c=3"
    // gives name "log" and conn "3", and when c= appears more than once the last one wins.
    if (path.starts_with("/__stream/")) {
        std::string name = path.substr(10), conn;
        for (auto& part : splitString(query, '&'))
            if (part.starts_with("c=")) conn = part.substr(2);
        // A host without a stream callback, an unknown name or a missing c= all answer 404.
        auto handler = host_.stream ? host_.stream(name) : nullptr;
        if (!handler || conn.empty()) return finishWithText(req, 404, "no such stream");
        // The hub hands back a file descriptor; a refusal becomes a 409 carrying its message.
        auto fd = streams_.open(conn, handler);
        if (!fd) return finishWithText(req, 409, fd.error().message());
        // TRUE gives the descriptor to the stream, which closes it; the length of -1 lets WebKit
        // read until the writing side ends.
        GInputStream* in = g_unix_input_stream_new(*fd, TRUE);
        finishWith(req, 200, {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}}, in, -1);
        g_object_unref(in);
        return;
    }

    // The middleware answers the rest.
    if (host_.assets) {
        // The middleware may read files: answer from a task, finish on the UI thread.
        AssetRequest request{path, query, {}};
        // The headers are copied into plain strings here on the UI thread, so the spawned task
        // reads nothing of req.
        if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req)) {
            SoupMessageHeadersIter it;
            soup_message_headers_iter_init(&it, h);
            const char *name = nullptr, *value = nullptr;
            while (soup_message_headers_iter_next(&it, &name, &value)) request.headers.emplace_back(name, value);
        }
        g_object_ref(req);
        host_.spawn([this, req, path, request = std::move(request)] {
            auto answer = host_.assets(request);
            // The answer is finished back on the UI thread; a null answer falls to servePacked,
            // which answers 404, since serveScheme calls this only after no packed file matched.
            later([req, path, answer = std::move(answer)] {
                if (answer) {
                    GBytes* b = g_bytes_new(answer->body.data(), answer->body.size());
                    finishWithBytes(req, answer->status, answer->headers, b);
                    g_bytes_unref(b);
                } else {
                    servePacked(req, path);
                }
                g_object_unref(req);
            });
        });
        return;
    }
    servePacked(req, path);
}

void GtkShell::onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The message is turned back into JSON text; a value that cannot be serialised gives an empty
    // string, which is passed on as it is.
    char* text = jsc_value_to_json(value, 0);
    std::string msg = text ? text : "";
    g_free(text);
    auto parsed = parseJson(msg);
    // Stream control is handled at once, without waiting for startup: {"stream": c, "close": true}
    // hangs up, {"stream": c, "msg": text} delivers text, and a message with neither does nothing;
    // the reply is null in every case.
    if (parsed && parsed->is_object() && parsed->contains("stream")) {
        std::string conn;
        getField(*parsed, "stream", conn);
        bool close = false;
        getField(*parsed, "close", close);
        std::string body;
        if (close) streams_.hangUp(conn);
        else if (getField(*parsed, "msg", body)) streams_.deliver(conn, std::move(body));
        webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
        return;
    }
    JSCContext* ctx = jsc_value_get_context(value);
    // The context and the reply are referenced because the answer arrives later from a worker;
    // both are released in the queued lambda after replying.
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    // msg is copied into the lambda, so the worker does not depend on this frame.
    auto answer = [this, msg, ctx, reply] {
        auto res = host_.call(msg);
        later([res = std::move(res), ctx, reply] {
            if (res) {
                JSCValue* v = jsc_value_new_string(ctx, res->c_str());
                webkit_script_message_reply_return_value(reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(reply, res.error().message().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        });
    };
    // Bound calls wait for startup in order of arrival, then run off the UI thread.
    whenStarted([this, answer] { host_.spawn(answer); });
}

std::string GtkShell::runMessageDialog(const MessageDialog& d) {
#ifdef VESK_AUTOMATION
    if (opts_.automation)
        if (auto answer = scriptedDialogAnswer()) return *answer;
#endif
    // Any kind other than question, warning or error shows as information.
    GtkMessageType type = d.kind == MessageDialog::Kind::question  ? GTK_MESSAGE_QUESTION
                          : d.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                          : d.kind == MessageDialog::Kind::error   ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_INFO;
    // Modal on the main window while it exists; otherwise the dialog has no parent.
    GtkWidget* dlg = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, type,
                                            GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    // With no buttons given, a single "OK" is offered; response ids are button indices, so a
    // response maps back to a label.
    std::vector<std::string> buttons = d.buttons.empty() ? std::vector<std::string>{"OK"} : d.buttons;
    for (size_t i = 0; i < buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), static_cast<int>(i));
        // Matched by label; with duplicate labels, the last match becomes the default.
        if (buttons[i] == d.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dlg), static_cast<int>(i));
    }
    // gtk_dialog_run spins a nested main loop, so other queued callbacks run while the dialog is
    // open.
    int r = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    // Closing the dialog gives a negative response and so cancelButton; with buttons {"Save",
    // "Discard"}, a click on Discard gives response 1 and the answer "Discard".
    if (r >= 0 && static_cast<size_t>(r) < buttons.size()) return buttons[static_cast<size_t>(r)];
    return d.cancelButton;
}

std::vector<std::string> GtkShell::runFileDialog(const FileDialog& d) {
#ifdef VESK_AUTOMATION
    if (opts_.automation)
        if (auto answer = scriptedDialogAnswer()) return answer->empty() ? std::vector<std::string>{} : std::vector<std::string>{*answer};
#endif
    // Open is the fallback for any other kind.
    GtkFileChooserAction action = d.kind == FileDialog::Kind::save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : d.kind == FileDialog::Kind::openFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(d.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                           action,
                                                           d.acceptLabel.empty() ? nullptr : d.acceptLabel.c_str(),
                                                           nullptr);
    GtkFileChooser* ch = GTK_FILE_CHOOSER(fc);
    // Saving always allows creating folders and never offers multiple selection.
    gtk_file_chooser_set_create_folders(ch, d.createFolders || d.kind == FileDialog::Kind::save);
    gtk_file_chooser_set_select_multiple(ch, d.multiple && d.kind != FileDialog::Kind::save);
    if (d.kind == FileDialog::Kind::save) gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
    // An empty default folder or name leaves the chooser's own choice.
    if (!d.defaultDir.empty()) gtk_file_chooser_set_current_folder(ch, d.defaultDir.c_str());
    if (!d.defaultName.empty()) gtk_file_chooser_set_current_name(ch, d.defaultName.c_str());
    for (const auto& f : d.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(ch, filter);
    }
    std::vector<std::string> out;
    // Any response but accept, including closing the dialog, yields an empty list.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(ch);
        for (GSList* l = files; l; l = l->next) {
            // Each filename is copied into out, then freed together with the list.
            out.emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
    }
    g_object_unref(fc);
    return out;
}

// Test builds driven by a WebDriver session: the harness answers file dialogs by writing
// automation-file-dialog.json into the data folder ({"paths": [...]} or {"cancel": true}); each
// answer serves one dialog, which is recorded in automation-file-dialog.asked.json.
std::optional<std::vector<std::string>> GtkShell::scriptedFileDialog(const FileDialog& d) {
    std::string answerFile = joinPath(host_.dataFolder, "automation-file-dialog.json");
    auto text = readFileCapped(answerFile, 1 << 20);
    // Without an answer file, the real dialog shows; with one, the file is deleted next, so each
    // answer serves a single dialog.
    if (!text) return std::nullopt;
    ::unlink(answerFile.c_str());
    // The record of what was asked lets the harness check the request the application made.
    Json asked = {{"kind", d.kind == FileDialog::Kind::save ? "save" : d.kind == FileDialog::Kind::openFolder ? "folder" : "open"},
                  {"title", d.title},
                  {"defaultName", d.defaultName},
                  {"createFolders", d.createFolders},
                  {"multiple", d.multiple}};
    (void)writeFileAtomic(joinPath(host_.dataFolder, "automation-file-dialog.asked.json"), dumpJson(asked), kPrivateFile);
    std::vector<std::string> paths;
    // An answer without a paths list, such as {"cancel": true}, gives the empty list of a
    // cancelled dialog.
    if (auto j = parseJson(*text)) getField(*j, "paths", paths);
    return paths;
}

// The clipboard holds the text while this process owns it. A secret carries the hint that
// password managers and clipboard managers read (x-kde-passwordManagerHint: secret) and is never
// offered for storing, so it goes when it is cleared or when Vesk quits.
void GtkShell::setClipboard(const std::string& text, int clearAfterSeconds) {
    // Clip holds its own copy of the text for as long as GTK may ask for it; GTK's clear callback
    // frees it when ownership ends.
    struct Clip {
        GtkShell* shell;
        std::string text;
        uint64_t gen;
    };
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    // Info 0 marks every text target; info 1 marks the hint target.
    gtk_target_list_add_text_targets(list, 0);
    // A positive timeout is what marks a copy as secret.
    bool secret = clearAfterSeconds > 0;
    if (secret) gtk_target_list_add(list, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 0, 1);
    int n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    // Each copy gets a fresh generation (the third copy is 3); the clear callback and the timer
    // compare theirs with clipGen_ to tell whether their copy still holds the clipboard.
    uint64_t gen = ++clipSeq_;
    auto* clip = new Clip{this, text, gen};
    bool owned = gtk_clipboard_set_with_data(
        cb, targets, static_cast<guint>(n),
        +[](GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
            auto* c = static_cast<Clip*>(p);
            if (info == 1) {
                static const char kSecret[] = "secret";
                gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                                       reinterpret_cast<const guchar*>(kSecret), sizeof kSecret - 1);
            } else {
                gtk_selection_data_set_text(data, c->text.c_str(), static_cast<gint>(c->text.size()));
            }
        },
        +[](GtkClipboard*, gpointer p) {
            auto* c = static_cast<Clip*>(p);
            // Ownership has ended; clipGen_ drops to 0 only if it still names this copy, so a
            // newer copy's number is never wiped.
            if (c->shell->clipGen_ == c->gen) c->shell->clipGen_ = 0;
            delete c;
        },
        clip);
    gtk_target_table_free(targets, n);
    gtk_target_list_unref(list);
    // When GTK refuses, it keeps neither clip nor the callbacks, so clip is freed here and
    // clipGen_ keeps its previous value.
    if (!owned) {
        delete clip;
        return;
    }
    clipGen_ = gen;
    // Plain copies stay until something replaces them.
    if (!secret) return;
    struct Timer {
        GtkShell* shell;
        uint64_t gen;
    };
    // A millisecond timer: a seconds timer is rounded to a shared tick and may fire a quarter
    // second before the time the user was told.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(clearAfterSeconds) * 1000u,
        +[](gpointer p) -> gboolean {
            // The destroy notify frees the Timer after this single run; for example, 30 seconds
            // gives a 30000 ms timer.
            auto* t = static_cast<Timer*>(p);
            // Something else was copied since (here or in another program): leave it.
            if (t->shell->clipGen_ == t->gen) gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            return G_SOURCE_REMOVE;
        },
        new Timer{this, gen}, [](gpointer p) { delete static_cast<Timer*>(p); });
}

WebKitWebView* GtkShell::newWebView() {
    // All views share one web context and one user content manager, so every window reaches the
    // same scheme handler and the same "vesk" message handler.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content_, "is-controlled-by-automation", opts_.automation, nullptr));
    // The background shown before the page paints: RGB 247, 248, 250, opaque.
    GdkRGBA bg{247 / 255.0, 248 / 255.0, 250 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    // Developer tools are enabled only under automation.
    webkit_settings_set_enable_developer_extras(s, opts_.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    // The terminal's paste key reads the clipboard; only the app's own page ever runs here.
    webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
    // No navigation away from the app and no new windows from the page.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         // New-window requests are refused outright; returning TRUE means the
                         // decision is taken here.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                             auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                             WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                             WebKitURIRequest* r = webkit_navigation_action_get_request(action);
                             const char* uri = webkit_uri_request_get_uri(r);
                             // Navigations outside the app origin are dropped; responses and every
                             // other decision keep WebKit's default (FALSE).
                             if (!uri || !navigationAllowed(uri)) {
                                 webkit_policy_decision_ignore(decision);
                                 return TRUE;
                             }
                         }
                         return FALSE;
                     }),
                     nullptr);
    // Returning null from create refuses any new view the page asks for.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // The page's web process can end under it (a crash of the renderer, memory): the window would
    // stay frozen. Load the page again, marked so that it tells the user once.
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
                         const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
                                           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                               ? "ran out of memory"
                                               : "was ended";
                         const char* uri = webkit_web_view_get_uri(v);
                         logLine("window", std::string("the page's web process ") + why + ", loading it again");
                         // A view with no address has nothing to reload and stays as it is.
                         if (!uri || !*uri) return;
                         webkit_web_view_load_uri(v, reloadedUri(uri).c_str());
                     }),
                     nullptr);
    // A destroyed view leaves views_, so emit never calls into it.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                         auto& views = static_cast<GtkShell*>(self)->views_;
                         std::erase(views, WEBKIT_WEB_VIEW(w));
                     }),
                     this);
    views_.push_back(view);
    return view;
}

void GtkShell::startup() {
    const std::string& profile = host_.profileDir;
    (void)ensureDir(profile, kPrivateDir);
    // Website data goes under the profile folder and the cache under its "cache" subfolder:
    // profile "/p" gives "/p" and "/p/cache".
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", profile.c_str(), "base-cache-directory", joinPath(profile, "cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Every request of the app scheme, from any view of this context, reaches serveScheme.
    webkit_web_context_register_uri_scheme(
        context_, kAppScheme,
        +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->serveScheme(req); }, this,
        nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    // Treated as a secure origin and allowed as a target of cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);
    if (opts_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             // A WebDriver session drives the existing main view instead of
                             // creating one; that view is null once the main window is gone.
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                                  return static_cast<GtkShell*>(s)->mainView_;
                                              }),
                                              self);
                         }),
                         this);
    }
    content_ = webkit_user_content_manager_new();
    // The page posts through window.webkit.messageHandlers.vesk and awaits the reply.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "vesk", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::vesk",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->onScriptMessage(value, reply);
                         // TRUE tells WebKit that the reply will be answered, possibly later.
                         return TRUE;
                     }),
                     this);

    // The window shows and its page's web process starts first; the application starts after the
    // loop's first pass, while the page loads. Requests of the page that need the application
    // (bound calls, streams, the middleware, a link) wait for it in order of arrival.
    createMainWindow();
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->finishStartup();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkShell::finishStartup() {
    // host_.started runs before started_ is set, so anything it queues through whenStarted still
    // waits and runs right after, in order.
    if (host_.started) host_.started();
    started_ = true;
    // exchange empties the queue before running it, so a callback that calls whenStarted runs its
    // fn at once instead of appending to the vector being walked.
    for (auto& fn : std::exchange(untilStarted_, {})) fn();
}

void GtkShell::whenStarted(std::function<void()> fn) {
    if (started_) return fn();
    untilStarted_.push_back(std::move(fn));
}

// The main window is undecorated: the page draws its own frame and asks for moves through
// startWindowMove.
void GtkShell::createMainWindow() {
    window_ = gtk_application_window_new(gapp_);
    gtk_window_set_title(GTK_WINDOW(window_), "Vesk");
    // Opens at 1180×760 and never shrinks below 880×560.
    gtk_window_set_default_size(GTK_WINDOW(window_), 1180, 760);
    gtk_widget_set_size_request(window_, 880, 560);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    mainView_ = newWebView();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(mainView_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* shell = static_cast<GtkShell*>(self);
                         // TRUE keeps the window: confirmQuit asked, or said no.
                         if (shell->host_.confirmQuit && !shell->host_.confirmQuit()) return TRUE;
                         // Quitting ends the application, session windows included.
                         g_application_quit(G_APPLICATION(shell->gapp_));
                         return FALSE;
                     }),
                     this);
    // Tracked as "main" like any other window, so moves, drops and the handler map apply to it
    // too.
    track("main", window_, mainView_);
    // Connected after track's destroy handler, which runs first and removes the "main" entry.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->window_ = nullptr;
                         shell->mainView_ = nullptr;
                     }),
                     this);
    // The origin followed by "/" loads index.html through assetPath.
    webkit_web_view_load_uri(mainView_, (std::string(kAppOrigin) + "/").c_str());
    gtk_widget_show_all(window_);
}

// Whether the pointer's primary button is held, and where the pointer is on the screen.
bool GtkShell::primaryButtonDown(int* x, int* y) {
    // Without a display, no button can be down.
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkModifierType mask{};
    // Coordinates are relative to the root window, the frame that gtk_window_begin_move_drag
    // takes.
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, x, y, &mask);
    return (mask & GDK_BUTTON1_MASK) != 0;
}

void GtkShell::createWindow(const WindowOptions& o) {
    // A name that is already open is left alone: a repeated openWindow neither duplicates the
    // window nor raises it.
    if (wins_.contains(o.name)) return;
    GtkWidget* window = gtk_application_window_new(gapp_);
    gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), o.width, o.height);
    gtk_widget_set_size_request(window, o.minWidth, o.minHeight);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    // (0, 0) leaves placement to the window manager, so a window cannot be placed exactly at the
    // origin.
    if (o.x != 0 || o.y != 0) gtk_window_move(GTK_WINDOW(window), o.x, o.y);
    WebKitWebView* view = newWebView();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         auto* shell = static_cast<GtkShell*>(self);
                         // The widget's name picks the closing handler registered for it; with no
                         // handler, FALSE lets the window close.
                         auto closing = shell->handlersOf(nameOf(w)).closing;
                         return closing && !closing(); // TRUE keeps the window
                     }),
                     this);
    track(o.name, window, view);
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + o.url).c_str());
    // Windows opened after applyChrome take its opacity.
    if (chrome_) gtk_widget_set_opacity(window, chrome_->opacity);
    gtk_widget_show_all(window);
}

// Every window: its name on its widgets, its moves and the files dropped on its page.
void GtkShell::track(const std::string& name, GtkWidget* window, WebKitWebView* view) {
    // Tracking a name again replaces its entry; the name goes on both widgets because signal
    // handlers receive only the widget.
    wins_[name] = Win{window, view};
    for (GObject* obj : {G_OBJECT(window), G_OBJECT(view)})
        g_object_set_data_full(obj, "vesk-name", g_strdup(name.c_str()), g_free);
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->onConfigure(nameOf(w));
                         return FALSE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         auto it = shell->wins_.find(nameOf(w));
                         // Only the window that the entry currently names may remove it.
                         if (it == shell->wins_.end() || it->second.window != w) return;
                         // A running release poll is stopped, so it never fires for a window that
                         // is gone.
                         if (it->second.moveEndPoll) g_source_remove(it->second.moveEndPoll);
                         {
                             std::lock_guard lock(shell->handlersMu_);
                             // Handlers go with the window, so a later window of the same name
                             // starts without any.
                             shell->handlers_.erase(it->first);
                         }
                         shell->wins_.erase(it);
                     }),
                     this);
    // The page keeps its own drag and drop; these handlers run before it and only look.
    g_signal_connect(view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* v, GdkDragContext* ctx, int, int, GtkSelectionData* data, guint, guint,
                                    gpointer self) {
                         static_cast<GtkShell*>(self)->onDragData(nameOf(v), ctx, data);
                     }),
                     this);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* v, GdkDragContext* ctx, int x, int y, guint, gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->onDrop(nameOf(v), ctx, x, y);
                         return FALSE;
                     }),
                     this);
}

// Configure events also come for resizes; only a change of position counts as a move.
void GtkShell::onConfigure(const std::string& name) {
    auto it = wins_.find(name);
    if (it == wins_.end()) return;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(it->second.window), &x, &y);
    if (x == it->second.lastX && y == it->second.lastY) return;
    it->second.lastX = x;
    it->second.lastY = y;
    // Handlers are copied out, so moved may call back into the shell without holding handlersMu_.
    auto h = handlersOf(name);
    if (h.moved) h.moved();
    // A move while the button is held is the user dragging the window: its end comes later.
    int px = 0, py = 0;
    // Watched only when someone listens for the end; watchMoveEnd keeps to one poll per window.
    if (h.moveEnded && primaryButtonDown(&px, &py)) watchMoveEnd(name);
}

// X11 reports no end of a window drag: look at the pointer's button until it is released.
void GtkShell::watchMoveEnd(const std::string& name) {
    auto it = wins_.find(name);
    // An unknown window, or one whose poll already runs, gets no new poll.
    if (it == wins_.end() || it->second.moveEndPoll) return;
    struct Poll {
        GtkShell* shell;
        std::string name;
    };
    // Checks every 40 ms, 25 times a second, while the button is held.
    it->second.moveEndPoll = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 40,
        +[](gpointer p) -> gboolean {
            auto* poll = static_cast<Poll*>(p);
            int x = 0, y = 0;
            if (primaryButtonDown(&x, &y)) return G_SOURCE_CONTINUE;
            auto it = poll->shell->wins_.find(poll->name);
            // The entry is looked up again by name, and its id is cleared before moveEnded runs,
            // so a new move may start a fresh poll.
            if (it != poll->shell->wins_.end()) it->second.moveEndPoll = 0;
            if (auto h = poll->shell->handlersOf(poll->name); h.moveEnded) h.moveEnded();
            return G_SOURCE_REMOVE;
        },
        new Poll{this, name}, [](gpointer p) { delete static_cast<Poll*>(p); });
}

// Whether the drag offers a text/uri-list target, the form in which dragged files arrive.
bool offersFiles(GdkDragContext* ctx) {
    for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
        gchar* target = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
        bool uris = std::strcmp(target, "text/uri-list") == 0;
        g_free(target);
        if (uris) return true;
    }
    return false;
}

void GtkShell::onDragData(const std::string& name, GdkDragContext*, GtkSelectionData* data) {
    auto it = wins_.find(name);
    if (it == wins_.end()) return;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
        // Only file: URIs convert to paths; any other URI, such as an https link, is skipped.
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (path) paths.emplace_back(path);
        g_free(path);
    }
    g_strfreev(uris);
    // Each arrival of data replaces the paths of the previous one.
    it->second.dragPaths = std::move(paths);
    // Data that arrives after the drop completes the waiting drop.
    if (it->second.dropped) deliverDrop(name);
}

void GtkShell::onDrop(const std::string& name, GdkDragContext* ctx, int x, int y) {
    auto it = wins_.find(name);
    if (it == wins_.end()) return;
    // A drop without files clears paths left over from the drag, so they cannot ride along with a
    // later drop.
    if (!offersFiles(ctx)) {
        it->second.dragPaths.clear();
        return;
    }
    it->second.dropped = true;
    it->second.dropX = x;
    it->second.dropY = y;
    // The page's drag has usually fetched the files already; otherwise they arrive next.
    if (!it->second.dragPaths.empty()) deliverDrop(name);
}

// Hands the dropped files to the back end with the attributes of the page element they were
// dropped on: the nearest one marked data-drop-target.
void GtkShell::deliverDrop(const std::string& name) {
    // at() is used because both callers reach here only with a tracked name.
    Win& win = wins_.at(name);
    // Taking the paths and resetting dropped first leaves the window ready for the next drag while
    // the script still runs.
    std::vector<std::string> paths = std::exchange(win.dragPaths, {});
    win.dropped = false;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "x", "d", static_cast<double>(win.dropX));
    g_variant_dict_insert(&dict, "y", "d", static_cast<double>(win.dropY));
    struct Drop {
        GtkShell* shell;
        std::string name;
        std::vector<std::string> paths;
    };
    // The script walks up from the element under the drop to the first one carrying
    // data-drop-target and returns all its attributes as JSON; when none is found, it returns {}.
    webkit_web_view_call_async_javascript_function(
        win.view,
        "let el = document.elementFromPoint(x, y);"
        "while (el && !el.hasAttribute('data-drop-target')) el = el.parentElement;"
        "const out = {};"
        "if (el) for (const a of el.attributes) out[a.name] = a.value;"
        "return JSON.stringify(out);",
        -1, g_variant_dict_end(&dict), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer p) {
            // unique_ptr frees the Drop on every way out of this callback.
            std::unique_ptr<Drop> drop(static_cast<Drop*>(p));
            std::map<std::string, std::string> target;
            // A failed script leaves target empty; the files are still reported.
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, nullptr)) {
                char* text = jsc_value_to_string(v);
                if (auto j = parseJson(text ? text : ""); j && j->is_object())
                    for (auto& [k, val] : j->items())
                        if (val.is_string()) target[k] = val.get<std::string>();
                g_free(text);
                g_object_unref(v);
            }
            // Handlers are looked up when the answer arrives, so a window destroyed meanwhile
            // reports nothing.
            if (auto h = drop->shell->handlersOf(drop->name); h.filesDropped) h.filesDropped(drop->paths, target);
        },
        new Drop{this, name, std::move(paths)});
}

int GtkShell::commandLine(GApplicationCommandLine* cmd) {
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    // Remote: a second process started while this one runs, and GApplication forwarded its command
    // line here.
    if (g_application_command_line_get_is_remote(cmd)) {
        // A second start: bring the window forward and route its links, in order.
        focusMainWindow();
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.size() > 6 && a.starts_with("vesk://")) host_.spawn([this, a] { host_.openLink(a); });
        }
        return 0;
    }
    // The first start reports its link only when it is the one argument.
    if (args.size() == 2 && args[1].find("://") != std::string::npos) {
        std::string link = args[1];
        // The link waits for startup, then opens off the UI thread.
        whenStarted([this, link] { host_.spawn([this, link] { host_.openLink(link); }); });
    }
    return 0;
}

int GtkShell::run(int argc, char** argv) {
    // HANDLES_COMMAND_LINE routes every start, first or remote, through the command-line signal.
    gapp_ = gtk_application_new(kAppIdentifier, G_APPLICATION_HANDLES_COMMAND_LINE);
    g_set_application_name("Vesk");
    g_signal_connect(gapp_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                         static_cast<GtkShell*>(self)->startup();
                     }),
                     this);
    g_signal_connect(gapp_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cmd, gpointer self) -> int {
                         return static_cast<GtkShell*>(self)->commandLine(cmd);
                     }),
                     this);
    g_signal_connect(gapp_, "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         if (shell->host_.shutdown) shell->host_.shutdown();
                     }),
                     this);
    // SIGINT and SIGTERM quit through the application, so shutdown still runs; the source stays in
    // place for a repeated signal.
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(sig, +[](gpointer a) -> gboolean {
            g_application_quit(G_APPLICATION(a));
            return G_SOURCE_CONTINUE;
        }, gapp_);
    // Uses the base name of argv[0] as the program name, unless one is already set.
    if (!g_get_prgname() && argc > 0) {
        gchar* name = g_path_get_basename(argv[0]);
        g_set_prgname(name);
        g_free(name);
    }
    // Registering before run shows early whether the name can be taken; failure exits with 1.
    if (!registerAsInstance()) {
        g_object_unref(gapp_);
        return 1;
    }
    // A remote start forwards its command line and returns; the primary process runs the loop
    // until it quits.
    int status = g_application_run(G_APPLICATION(gapp_), argc, argv);
    g_object_unref(gapp_);
    return status;
}

// A start that races the last window's exit can find the name still held by a process that
// then leaves without answering. The name goes with it, so the next try takes it.
bool GtkShell::registerAsInstance() {
    // Five tries, 200 ms apart, give a departing holder about 0.8 s to release the name.
    constexpr int kTries = 5;
    for (int attempt = 1;; ++attempt) {
        GError* err = nullptr;
        if (g_application_register(G_APPLICATION(gapp_), nullptr, &err)) return true;
        // Only errors showing that the name's holder has gone are retried; any other error fails
        // at once.
        const bool holderLeft = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                                g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        if (!holderLeft || attempt == kTries) {
            std::fprintf(stderr, "Failed to register: %s\n", err->message);
            g_error_free(err);
            return false;
        }
        logf("window", "the running window left while this start registered (%s); trying again", err->message);
        g_error_free(err);
        g_usleep(200 * 1000);
    }
}

} // namespace

// Creating the shell touches no GTK state; run() starts it.
std::unique_ptr<GtkWindowShell> makeGtkShell(WindowHost host, GtkShellOptions opts) {
    return std::make_unique<GtkShell>(std::move(host), opts);
}

} // namespace vesk
