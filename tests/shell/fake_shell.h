// A scriptable window shell for App tests: records events, focus, quits and dialogs.
#pragma once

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
    void emit(std::string_view name, const std::optional<std::string>& data) override {
        std::lock_guard lock(mu);
        events.push_back({std::string(name), data});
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
    std::string dialogAnswer;
    std::vector<std::string> fileAnswer;
    int focused = 0;
    int quits = 0;
};

} // namespace vesk::test
