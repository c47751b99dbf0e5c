// The desktop process's entry in the desktop module: App wired to the GTK window shell.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "platform/desktop/gtk_shell.h"
#include "shell/app.h"
#include "shell/bound.h"
#include "shell/windows.h"
#include "store/datadir.h"

namespace vesk {
namespace {

// What the window shell asks of App.
WindowHost hostOf(App& app, bool quitAfterReady, WindowShell*& shell) {
    WindowHost h;
    h.spawn = [&app](std::function<void()> fn) { app.spawn(std::move(fn)); };
    h.call = [&app, quitAfterReady, &shell](std::string_view message) {
        auto res = callBoundText(app, message);
        // Benchmark: say so and quit once the page called FrontendReady.
        if (quitAfterReady && message.find(std::to_string(fnv1a32("App.FrontendReady"))) != std::string_view::npos) {
            std::fputs("first paint\n", stdout);
            std::fflush(stdout);
            shell->quit();
        }
        return res;
    };
    h.stream = [&app](std::string_view name) { return app.streamHandler(name); };
    h.assets = [&app](const AssetRequest& request) -> std::optional<AssetResponse> {
        if (!app.assetMiddleware) return std::nullopt;
        return app.assetMiddleware(request);
    };
    h.started = [&app] {
        if (auto res = app.ServiceStartup(); !res) logLine("startup", res.error().message());
    };
    h.confirmQuit = [&app] { return app.confirmQuit(); };
    h.openLink = [&app](const std::string& link) { app.handleURL(link); };
    h.shutdown = [&app] { app.shutdown(); };
    h.profileDir = joinPath(dataDir(), "WebView2");
    h.dataFolder = dataDir();
    return h;
}

} // namespace
} // namespace vesk

extern "C" __attribute__((visibility("default"))) int vesk_desktop_main(int argc, char** argv) {
    using namespace vesk;
    std::signal(SIGPIPE, SIG_IGN); // stream writers see EPIPE when a page cancels
    if (!getEnv("GDK_BACKEND")) ::setenv("GDK_BACKEND", "x11", 1); // window positions need X11
    GtkShellOptions opts;
    bool quitAfterReady = false;
    std::vector<char*> args(argv, argv + argc);
#ifdef VESK_AUTOMATION
    // Asked by the --automation argument, or by the inspector address a WebDriver gives the
    // browser it starts.
    if (args.size() > 1 && std::string(args[1]) == "--automation") {
        opts.automation = true;
        args.erase(args.begin() + 1);
    }
    if (getEnv("WEBKIT_INSPECTOR_SERVER")) opts.automation = true;
    quitAfterReady = getEnv("VESK_QUIT_AFTER_READY").has_value();
#endif
    static App app; // lives until the process ends, like the loops it owns
    static WindowShell* shellRef = nullptr;
    static auto shell = makeGtkShell(hostOf(app, quitAfterReady, shellRef), opts);
    shellRef = shell.get();
    app.setShell(shell.get());
    wireWindows(app);
    int status = shell->run(static_cast<int>(args.size()), args.data());
    if (status != 0) std::fputs("Error: the window shell ended with a failure\n", stderr);
    // The loops and stream connections end with the process, not by joining them here.
    std::fflush(nullptr);
    ::_exit(status == 0 ? 0 : 1);
}
