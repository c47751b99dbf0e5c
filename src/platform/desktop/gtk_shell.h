// The window shell on GTK 3 + WebKitGTK 4.1, in the desktop module only.
#pragma once

#include <memory>

#include "platform/window.h"

namespace vesk {

struct GtkShellOptions {
    bool automation = false; // a WebDriver session may drive this process
};

class GtkWindowShell : public WindowShell {
public:
    // Runs the application on this (the user-interface) thread until it quits; its exit status.
    virtual int run(int argc, char** argv) = 0;
};

std::unique_ptr<GtkWindowShell> makeGtkShell(WindowHost host, GtkShellOptions opts);

} // namespace vesk
