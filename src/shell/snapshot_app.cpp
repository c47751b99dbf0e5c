/*
 * Adapts App to the SnapshotSources that the workspace snapshot reads, and binds GetState and
 * ListProgress for the page. GetState first brings the tabs' card bindings in line with the
 * binding files.
 */
#include <set>

#include "shell/app.h"
#include "shell/bound.h"
#include "shell/snapshot.h"
#include "store/config.h"
#include "store/icon.h"
#include "terminal/term.h"
#include "terminal/termcards.h"

namespace vesk {

SnapshotSources snapshotSources(App& app) {
    SnapshotSources src;
    src.config = app.config.get();
    // Without a terminal manager the tabs source stays unset.
    if (app.terms) {
        // The closure captures App by reference, so it must not outlive App.
        src.tabs = [&app] {
            std::vector<TabRef> tabs;
            for (const auto& s : app.terms->listWithoutBusy()) {
                // card stays null for tabs without a bound card.
                TabRef t{s.ID, s.Path, s.Exited, Json(nullptr)};
                if (s.Card) t.card = Json{{"cardId", s.Card->cardId}, {"cardRef", s.Card->cardRef}};
                tabs.push_back(std::move(t));
            }
            return tabs;
        };
    }
    // The URL is empty when App has no configuration.
    src.iconURL = [&app](const Project& p) { return app.config ? iconURL(*app.config, p) : std::string(); };
    return src;
}

void syncCardBindings(App& app) {
    if (!app.terms) return;
    // Binding files are kept only for tabs that syncCards reports as live.
    auto res = app.terms->syncCards([] { return readCardBindings(); });
    // Files of tabs that are gone, or whose shell exited, go.
    for (const auto& [tab, card] : res.bindings)
        if (!res.live.count(tab)) removeCardBinding(tab);
}

std::vector<ProjectState> collectState(App& app) {
    // Syncing first makes each tab's card reflect the binding files before the snapshot reads
    // them.
    syncCardBindings(app);
    return collectState(snapshotSources(app));
}

std::vector<Progress> sweepProgress(App& app) { return sweepProgress(snapshotSources(app)); }

void bindSnapshot(BoundTable& t) {
    t.add("GetState", [](App& app) { return collectState(app); });
    t.add("ListProgress", [](App& app) { return sweepProgress(app); });
}

} // namespace vesk
