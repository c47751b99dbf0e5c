#include "hosting/hostingpage.h"

#include "base/text.h"
#include "dbbrowser/dbstore.h"

namespace vesk {

Result<Project> resolvePageProject(configStore& cfg, const std::string& project, const std::string& directory) {
    cfg.reloadIfChanged();
    if (!project.empty()) {
        for (auto& p : cfg.projects())
            if (equalFoldAscii(p.name, project) || p.id == project) return p;
        return fail("no project named " + goQuote(project));
    }
    if (!directory.empty())
        if (auto p = cfg.projectForDirectory(directory)) return *p;
    return fail("no Vesk project contains " + (directory.empty() ? std::string("this folder") : directory));
}

Result<std::string> HostingProjectOf(configStore& cfg, Vault* v, std::string_view app) {
    if (!v) return std::string();
    cfg.reloadIfChanged();
    std::string prefix = toLowerAscii(app) + " ";
    for (const auto& p : cfg.projects()) {
        auto conns = TRY(listDBConns(*v, p.id));
        for (const auto& c : conns)
            if (toLowerAscii(c.name).rfind(prefix, 0) == 0) return p.id;
        // Saved buckets come with the bucket client.
    }
    return std::string();
}

} // namespace vesk
