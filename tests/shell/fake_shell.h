// A scriptable window shell for App tests: records events, focus, quits, dialogs, windows and
// their chrome; a test moves windows and fires their handlers itself.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.h"

namespace vesk::test {

class FakeShell final : public WindowShell {
public:
    struct Event {
        std::string name;
        std::optional<std::string> data;
    };
    using EmitHandler = std::function<void(std::string_view name, const std::optional<std::string>& data)>;
    void emit(std::string_view name, const std::optional<std::string>& data) override {
        EmitHandler on;
        {
            std::lock_guard lock(mu);
            events.push_back({std::string(name), data});
            on = onEmit_;
        }
        if (on) on(name, data);
    }
    // Acts on events as a page would, from the next one on; the App's threads emit meanwhile.
    void setOnEmit(EmitHandler h) {
        std::lock_guard lock(mu);
        onEmit_ = std::move(h);
    }
    void focusMainWindow() override { ++focused; }
    void quit() override { ++quits; }
    std::string messageDialog(const MessageDialog& d) override {
        std::lock_guard lock(mu);
        dialogs.push_back(d);
        return dialogAnswer;
    }
    std::vector<std::string> fileDialog(const FileDialog& d) override {
        std::lock_guard lock(mu);
        fileDialogs.push_back(d);
        return fileAnswer;
    }
    void notify(const std::string& id, const std::string& title, const std::string& body) override {
        std::lock_guard lock(mu);
        notes.push_back({id, title, body});
    }
    Result<void> copyText(const std::string& text, int clearAfterSeconds) override {
        std::lock_guard lock(mu);
        copies.push_back({text, clearAfterSeconds});
        return {};
    }
    void setWindowHandlers(const std::string& name, WindowHandlers h) override {
        std::lock_guard lock(mu);
        handlers[name] = std::move(h);
    }
    void openWindow(const WindowOptions& o) override {
        std::lock_guard lock(mu);
        opened.push_back(o);
        rects[o.name] = WindowRect{o.x, o.y, o.width, o.height};
    }
    std::optional<WindowRect> windowRect(const std::string& name) override {
        std::lock_guard lock(mu);
        auto it = rects.find(name);
        if (it == rects.end()) return std::nullopt;
        return it->second;
    }
    // As the real shell: the closing handler decides, and a window that closes is gone.
    void closeWindow(const std::string& name) override {
        WindowHandlers h = handlersOf(name);
        if (h.closing && !h.closing()) return;
        std::lock_guard lock(mu);
        rects.erase(name);
        closed.push_back(name);
    }
    void focusWindow(const std::string& name) override { record("focus " + name); }
    void minimiseWindow(const std::string& name) override { record("minimise " + name); }
    void toggleMaximiseWindow(const std::string& name) override { record("maximise " + name); }
    void startWindowMove(const std::string& name) override { record("move " + name); }
    void applyChrome(const WindowChrome& c) override {
        std::lock_guard lock(mu);
        chromes.push_back(c);
    }
    WindowHandlers handlersOf(const std::string& name) {
        std::lock_guard lock(mu);
        auto it = handlers.find(name);
        return it == handlers.end() ? WindowHandlers{} : it->second;
    }
    // Moves a window and reports it, as a drag would.
    void moveWindow(const std::string& name, int x, int y) {
        {
            std::lock_guard lock(mu);
            rects[name].x = x;
            rects[name].y = y;
        }
        if (auto h = handlersOf(name); h.moved) h.moved();
    }
    void record(std::string what) {
        std::lock_guard lock(mu);
        windowCalls.push_back(std::move(what));
    }

    std::vector<Event> eventsNamed(const std::string& name) {
        std::lock_guard lock(mu);
        std::vector<Event> out;
        for (auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }

    std::mutex mu;
    std::vector<Event> events;
    std::vector<MessageDialog> dialogs;
    std::vector<FileDialog> fileDialogs;
    std::vector<std::vector<std::string>> notes;
    std::vector<std::pair<std::string, int>> copies; // text, clear after seconds
    std::string dialogAnswer;
    std::vector<std::string> fileAnswer;
    std::map<std::string, WindowHandlers> handlers;
    std::vector<WindowOptions> opened;
    std::map<std::string, WindowRect> rects;
    std::vector<std::string> closed;
    std::vector<std::string> windowCalls;
    std::vector<WindowChrome> chromes;
    int focused = 0;
    int quits = 0;

private:
    EmitHandler onEmit_;
};

} // namespace vesk::test
