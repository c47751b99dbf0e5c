/* The reference for the desktop's first paint: a bare GTK 3 + WebKitGTK window, opened the way
 * the application opens its own (a unique GtkApplication, one undecorated window of the same
 * size, a web view with its own data folder, a page from a custom scheme), that says "first
 * paint" on its output and quits once its page has rendered and said so. Built only for the
 * benchmark. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Bare</title></head>"
    "<body style='margin:0;font:14px sans-serif'><div id=root>Ready</div><script>"
    "requestAnimationFrame(() => setTimeout(() => window.webkit.messageHandlers.bare.postMessage('ready'), 0));"
    "</script></body></html>";

static void servePage(WebKitURISchemeRequest* req, gpointer unused) {
    (void)unused;
    GInputStream* body = g_memory_input_stream_new_from_data(kPage, (gssize)strlen(kPage), NULL);
    webkit_uri_scheme_request_finish(req, body, (gint64)strlen(kPage), "text/html");
    g_object_unref(body);
}

static void ready(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer app) {
    (void)m;
    (void)r;
    fputs("first paint\n", stdout);
    fflush(stdout);
    g_application_quit(G_APPLICATION(app));
}

static void activate(GtkApplication* app, gpointer profile) {
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (const char*)profile, NULL);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, "bare-app", servePage, NULL, NULL);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(ready), app);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, NULL));
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare-app://page/");
    gtk_widget_show_all(window);
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (!getenv("GDK_BACKEND")) setenv("GDK_BACKEND", "x11", 1);
    GtkApplication* app = gtk_application_new("dev.vesk.BareWindow", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(activate), argv[1]);
    char* args[] = {argv[0], NULL};
    int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
}
