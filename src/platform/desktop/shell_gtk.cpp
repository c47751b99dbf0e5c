// The desktop module: the window shell on GTK 3 + WebKitGTK 4.1, and the desktop process's
// entry. The page comes from the app scheme (the packed front end), calls bound operations
// through a script message handler with reply, receives events as function arguments and reads
// named byte streams as streaming responses of the app scheme.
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
#include <future>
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
#include "platform/pipestream.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "store/datadir.h"

namespace vesk {
namespace {

// Runs fn on the user-interface thread (at once when already there) and waits for its result.
template <class T>
T onUIThread(std::function<T()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) return fn();
    std::packaged_task<T()> task(std::move(fn));
    auto fut = task.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            (*static_cast<std::packaged_task<T()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        &task);
    return fut.get();
}

// Queues fn on the user-interface thread.
void later(std::function<void()> fn) {
    auto* box = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

struct Options {
    bool automation = false;      // a WebDriver session drives this process
    bool quitAfterReady = false;  // benchmark: quit once the page called FrontendReady
};

class GtkShell final : public WindowShell {
public:
    GtkShell(App& app, Options opts) : app_(app), opts_(opts), streams_([&app](std::function<void()> fn) { app.spawn(std::move(fn)); }) {}

    int run(int argc, char** argv);

    // WindowShell
    void emit(std::string_view name, const std::optional<std::string>& dataJson) override {
        std::string n(name), d = dataJson.value_or("");
        later([this, n, d] {
            for (WebKitWebView* view : views_) {
                GVariantDict dict;
                g_variant_dict_init(&dict, nullptr);
                g_variant_dict_insert(&dict, "name", "s", n.c_str());
                g_variant_dict_insert(&dict, "data", "s", d.c_str());
                webkit_web_view_call_async_javascript_function(
                    view, "if (window.__vesk) window.__vesk.dispatch(name, data);", -1, g_variant_dict_end(&dict),
                    nullptr, nullptr, nullptr, nullptr, nullptr);
            }
        });
    }
    void focusMainWindow() override {
        later([this] {
            if (!window_) return;
            gtk_window_deiconify(GTK_WINDOW(window_));
            gtk_window_present(GTK_WINDOW(window_));
        });
    }
    void quit() override {
        later([this] { g_application_quit(G_APPLICATION(gapp_)); });
    }
    std::string messageDialog(const MessageDialog& d) override {
        return onUIThread<std::string>([this, &d] { return runMessageDialog(d); });
    }
    std::vector<std::string> fileDialog(const FileDialog& d) override {
        return onUIThread<std::vector<std::string>>([this, &d] { return runFileDialog(d); });
    }
    void notify(const std::string& id, const std::string& title, const std::string& body) override {
        (void)id;
        // libnotify talks to the notification service synchronously: keep it off the UI thread.
        app_.spawn([title, body] {
            static std::once_flag once;
            static bool ready = false;
            std::call_once(once, [] { ready = notify_init("Vesk"); });
            if (!ready) return;
            NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            notify_notification_show(n, nullptr);
            g_object_unref(n);
        });
    }

private:
    std::string runMessageDialog(const MessageDialog& d);
    std::vector<std::string> runFileDialog(const FileDialog& d);
    void startup();
    void createMainWindow();
    WebKitWebView* newWebView();
    int commandLine(GApplicationCommandLine* cmd);
    void serveScheme(WebKitURISchemeRequest* req);
    void onScriptMessage(JSCValue* value, WebKitScriptMessageReply* reply);

    App& app_;
    Options opts_;
    StreamHub streams_;
    GtkApplication* gapp_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* mainView_ = nullptr;
    std::vector<WebKitWebView*> views_;
};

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
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    finishWith(req, status, headers, in, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_object_unref(in);
}

void finishWithText(WebKitURISchemeRequest* req, int status, const std::string& text) {
    GBytes* b = g_bytes_new(text.data(), text.size());
    finishWithBytes(req, status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}, b);
    g_bytes_unref(b);
}

void servePacked(WebKitURISchemeRequest* req, const std::string& path) {
    std::string file = assetPath(path);
    GBytes* bytes = file.empty() ? nullptr
                                 : g_resources_lookup_data(("/vesk/app" + file).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return finishWithText(req, 404, "not found");
    finishWithBytes(req, 200, assetHeaders(file), bytes);
    g_bytes_unref(bytes);
}

void GtkShell::serveScheme(WebKitURISchemeRequest* req) {
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "/";
    std::string query;
    if (const char* q = std::strchr(uri, '?')) query = q + 1;
    if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);

    if (path.starts_with("/__stream/")) {
        std::string name = path.substr(10), conn;
        for (auto& part : splitString(query, '&'))
            if (part.starts_with("c=")) conn = part.substr(2);
        auto handler = app_.streamHandler(name);
        if (!handler || conn.empty()) return finishWithText(req, 404, "no such stream");
        auto fd = streams_.open(conn, handler);
        if (!fd) return finishWithText(req, 409, fd.error().message());
        GInputStream* in = g_unix_input_stream_new(*fd, TRUE);
        finishWith(req, 200, {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}}, in, -1);
        g_object_unref(in);
        return;
    }

    if (app_.assetMiddleware) {
        // The middleware may read files: answer from a task, finish on the UI thread.
        g_object_ref(req);
        app_.spawn([this, req, path, query] {
            auto answer = app_.assetMiddleware(path, query);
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
    char* text = jsc_value_to_json(value, 0);
    std::string msg = text ? text : "";
    g_free(text);
    auto parsed = parseJson(msg);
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
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    app_.spawn([this, msg, ctx, reply] {
        auto res = callBoundText(app_, msg);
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
        if (opts_.quitAfterReady && msg.find(std::to_string(fnv1a32("App.FrontendReady"))) != std::string::npos) quit();
    });
}

std::string GtkShell::runMessageDialog(const MessageDialog& d) {
    GtkMessageType type = d.kind == MessageDialog::Kind::question  ? GTK_MESSAGE_QUESTION
                          : d.kind == MessageDialog::Kind::warning ? GTK_MESSAGE_WARNING
                          : d.kind == MessageDialog::Kind::error   ? GTK_MESSAGE_ERROR
                                                                   : GTK_MESSAGE_INFO;
    GtkWidget* dlg = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, type,
                                            GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), d.title.c_str());
    std::vector<std::string> buttons = d.buttons.empty() ? std::vector<std::string>{"OK"} : d.buttons;
    for (size_t i = 0; i < buttons.size(); ++i) {
        gtk_dialog_add_button(GTK_DIALOG(dlg), buttons[i].c_str(), static_cast<int>(i));
        if (buttons[i] == d.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dlg), static_cast<int>(i));
    }
    int r = gtk_dialog_run(GTK_DIALOG(dlg));
    gtk_widget_destroy(dlg);
    if (r >= 0 && static_cast<size_t>(r) < buttons.size()) return buttons[static_cast<size_t>(r)];
    return d.cancelButton;
}

std::vector<std::string> GtkShell::runFileDialog(const FileDialog& d) {
    GtkFileChooserAction action = d.kind == FileDialog::Kind::save         ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : d.kind == FileDialog::Kind::openFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* fc = gtk_file_chooser_native_new(d.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                                           action, nullptr, nullptr);
    GtkFileChooser* ch = GTK_FILE_CHOOSER(fc);
    gtk_file_chooser_set_select_multiple(ch, d.multiple && d.kind != FileDialog::Kind::save);
    if (d.kind == FileDialog::Kind::save) gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
    if (!d.defaultDir.empty()) gtk_file_chooser_set_current_folder(ch, d.defaultDir.c_str());
    if (!d.defaultName.empty()) gtk_file_chooser_set_current_name(ch, d.defaultName.c_str());
    for (const auto& f : d.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
        gtk_file_chooser_add_filter(ch, filter);
    }
    std::vector<std::string> out;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(fc)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(ch);
        for (GSList* l = files; l; l = l->next) {
            out.emplace_back(static_cast<char*>(l->data));
            g_free(l->data);
        }
        g_slist_free(files);
    }
    g_object_unref(fc);
    return out;
}

WebKitWebView* GtkShell::newWebView() {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content_, "is-controlled-by-automation", opts_.automation, nullptr));
    GdkRGBA bg{247 / 255.0, 248 / 255.0, 250 / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &bg);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, opts_.automation);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    // No navigation away from the app and no new windows from the page.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                             auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                             WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
                             WebKitURIRequest* r = webkit_navigation_action_get_request(action);
                             const char* uri = webkit_uri_request_get_uri(r);
                             if (!uri || !navigationAllowed(uri)) {
                                 webkit_policy_decision_ignore(decision);
                                 return TRUE;
                             }
                         }
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                         auto& views = static_cast<GtkShell*>(self)->views_;
                         std::erase(views, WEBKIT_WEB_VIEW(w));
                     }),
                     this);
    views_.push_back(view);
    return view;
}

void GtkShell::startup() {
    std::string profile = joinPath(dataDir(), "WebView2");
    (void)ensureDir(profile, kPrivateDir);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", profile.c_str(), "base-cache-directory", joinPath(profile, "cache").c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(
        context_, kAppScheme,
        +[](WebKitURISchemeRequest* req, gpointer self) { static_cast<GtkShell*>(self)->serveScheme(req); }, this,
        nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAppScheme);
    if (opts_.automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                                  return static_cast<GtkShell*>(s)->mainView_;
                                              }),
                                              self);
                         }),
                         this);
    }
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "vesk", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::vesk",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->onScriptMessage(value, reply);
                         return TRUE;
                     }),
                     this);

    if (auto res = app_.ServiceStartup(); !res) logLine("startup", res.error().message());
    createMainWindow();
}

void GtkShell::createMainWindow() {
    window_ = gtk_application_window_new(gapp_);
    gtk_window_set_title(GTK_WINDOW(window_), "Vesk");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1180, 760);
    gtk_widget_set_size_request(window_, 880, 560);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    mainView_ = newWebView();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(mainView_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         // TRUE keeps the window: confirmQuit asked, or said no.
                         return !static_cast<GtkShell*>(self)->app_.confirmQuit();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* shell = static_cast<GtkShell*>(self);
                         shell->window_ = nullptr;
                         shell->mainView_ = nullptr;
                     }),
                     this);
    webkit_web_view_load_uri(mainView_, (std::string(kAppOrigin) + "/").c_str());
    gtk_widget_show_all(window_);
}

int GtkShell::commandLine(GApplicationCommandLine* cmd) {
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(cmd, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (g_application_command_line_get_is_remote(cmd)) {
        // A second start: bring the window forward and route its links, in order.
        focusMainWindow();
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a.size() > 6 && a.starts_with("vesk://")) app_.spawn([this, a] { app_.handleURL(a); });
        }
        return 0;
    }
    // The first start reports its link only when it is the one argument.
    if (args.size() == 2 && args[1].find("://") != std::string::npos) {
        std::string link = args[1];
        app_.spawn([this, link] { app_.handleURL(link); });
    }
    return 0;
}

int GtkShell::run(int argc, char** argv) {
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
                         static_cast<GtkShell*>(self)->app_.shutdown();
                     }),
                     this);
    for (int sig : {SIGINT, SIGTERM})
        g_unix_signal_add(sig, +[](gpointer a) -> gboolean {
            g_application_quit(G_APPLICATION(a));
            return G_SOURCE_CONTINUE;
        }, gapp_);
    int status = g_application_run(G_APPLICATION(gapp_), argc, argv);
    g_object_unref(gapp_);
    return status;
}

} // namespace
} // namespace vesk

extern "C" __attribute__((visibility("default"))) int vesk_desktop_main(int argc, char** argv) {
    using namespace vesk;
    std::signal(SIGPIPE, SIG_IGN); // stream writers see EPIPE when a page cancels
    if (!getEnv("GDK_BACKEND")) ::setenv("GDK_BACKEND", "x11", 1); // window positions need X11
    Options opts;
    std::vector<char*> args(argv, argv + argc);
#ifdef VESK_AUTOMATION
    // Asked by the --automation argument, or by the inspector address a WebDriver gives the
    // browser it starts.
    if (args.size() > 1 && std::string(args[1]) == "--automation") {
        opts.automation = true;
        args.erase(args.begin() + 1);
    }
    if (getEnv("WEBKIT_INSPECTOR_SERVER")) opts.automation = true;
    opts.quitAfterReady = getEnv("VESK_QUIT_AFTER_READY").has_value();
#endif
    static App app; // lives until the process ends, like the loops it owns
    static GtkShell shell(app, opts);
    app.setShell(&shell);
    int status = shell.run(static_cast<int>(args.size()), args.data());
    if (status != 0) std::fputs("Error: the window shell ended with a failure\n", stderr);
    // The loops and stream connections end with the process, not by joining them here.
    std::fflush(nullptr);
    ::_exit(status == 0 ? 0 : 1);
}
