// The board tools' frame (session, scope, arguments, attribution) and the views agents read:
// the board index, one card brief or in full, and the board context.
#include "boards/tools.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "base/ids.h"
#include "base/json_record.h"
#include "base/process.h"
#include "base/text.h"
#include "boards/summary.h"
#include "platform/desktop_services.h"
#include "store/projects.h"
#include "terminal/termcards.h"

namespace vesk {

namespace {

// Unset and blank variables both give an empty string, so callers only test for empty.
std::string envTrimmed(const char* name) { return std::string(trimSpace(getEnv(name).value_or(""))); }

} // namespace

// ---- free operations ----

std::string boardToolTab() { return envTrimmed("VESK_TERMINAL_SESSION"); }

// Precedence: an explicit non-blank argument, then the terminal tab's session, then "cli:" plus
// the parent process id. For example, under shell pid 4242 this gives "cli:4242", so commands run
// from the same shell share one session.
std::string boardToolSession(const std::string& arg) {
    std::string s(trimSpace(arg));
    if (!s.empty()) return s;
    s = boardToolTab();
    if (!s.empty()) return s;
    return "cli:" + std::to_string(::getppid());
}

// No tab session means no binding. The binding file is read on every call and is not cached.
std::optional<cardBinding> tabCardBinding() {
    std::string tab = boardToolTab();
    if (tab.empty()) return std::nullopt;
    return readCardBinding(reporterCardsDir(), tab);
}

// The tab's bound card takes precedence over VESK_CARD. A binding with an empty card id falls
// through to the variable.
std::string defaultCardArg() {
    if (auto b = tabCardBinding(); b && !b->cardId.empty()) return b->cardId;
    return envTrimmed("VESK_CARD");
}

// Same precedence as defaultCardArg: the bound card's cloud project id first, then
// VESK_PROJECT_CLOUD_ID.
std::string tabCloudProjectID() {
    if (auto b = tabCardBinding(); b && !b->cloudProjectId.empty()) return b->cloudProjectId;
    return envTrimmed("VESK_PROJECT_CLOUD_ID");
}

// Returns false without writing when the shell has no tab. A failed write is returned as an error,
// not as false. The trailing empty argument is passed as-is.
Result<bool> bindTabToCard(const std::string& cardID, const std::string& cardRefText, const std::string& cloudID) {
    std::string tab = boardToolTab();
    if (tab.empty()) return false;
    TRY(writeCardBindingIn(reporterCardsDir(), tab, cardID, cardRefText, cloudID, ""));
    return true;
}

// Removes the binding only when it points at this card. Releasing card A therefore never clears a
// tab bound to card B.
bool unbindTabFromCard(const std::string& cardID) {
    std::string tab = boardToolTab();
    if (tab.empty()) return false;
    auto b = readCardBinding(reporterCardsDir(), tab);
    if (!b || b->cardId != cardID) return false;
    removeCardBindingIn(reporterCardsDir(), tab);
    return true;
}

// Checks the UUID shape only: 36 characters after trimming, dashes at 8, 13, 18 and 23, and hex
// digits of either case elsewhere. Version bits are not checked.
bool isUUIDArg(std::string_view text) {
    std::string_view s = trimSpace(text);
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

// Builds a random version-4 UUID. Byte 6 keeps its low nibble under a 4, so 0xA7 becomes 0x47.
// Byte 8 gets top bits 10. The 32 hex characters are then cut 8-4-4-4-12.
std::string newClientID() {
    std::string b = randomBytes(16);
    b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
    b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
    std::string h = hexEncode(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// A UUID is taken as an id. Anything else must give a positive number through splitCardRef, and
// any key found with it is kept so boardScope::card can check it. The error quotes the text as
// given, before trimming.
Result<cardArg> parseCardArg(const std::string& text) {
    std::string s(trimSpace(text));
    if (s.empty()) return fail("no card given");
    if (isUUIDArg(s)) return cardArg{s, 0, ""};
    auto [key, seq] = splitCardRef(s);
    if (seq > 0) return cardArg{"", seq, key};
    return fail(goQuote(text) + " is not a card: pass its number as 12 or #12, or its id");
}

// A leading '#' counts as a card even when the rest would not parse. Bare numbers count only when
// allowBareNumber is set.
bool looksLikeCardArg(const std::string& text, bool allowBareNumber) {
    std::string s(trimSpace(text));
    if (s.empty()) return false;
    if (isUUIDArg(s) || s.front() == '#') return true;
    return allowBareNumber && splitCardRef(s).second > 0;
}

std::string boardAgentName() { return getEnv("CLAUDECODE").value_or("") == "1" ? "claude-code" : "vesk-cli"; }
std::string boardAgentModel() { return envTrimmed("VESK_AGENT_MODEL"); }
std::string boardsWebBase() { return boardsWebHome() + "/boards"; }

// ---- index ----

Result<const columnEntry*> boardEntry::column(const std::string& arg) const {
    std::string a(trimSpace(arg));
    if (a.empty()) return fail("no column given");
    for (const auto& c : columns)
        if (c.row.id == a) return &c;
    for (const auto& c : columns)
        if (equalFoldAscii(c.name, a)) return &c;
    std::string kind = a;
    std::replace(kind.begin(), kind.end(), ' ', '_');
    kind = toLowerAscii(kind);
    for (const auto& c : columns)
        if (c.row.kind == kind) return &c;
    return fail("no column " + goQuote(arg) + " on board " + goQuote(name));
}

// A named board matches by id or by case-insensitive name, archived boards included. With no name,
// the first unarchived board in list order is used.
Result<const boardEntry*> boardIndex::board(const std::string& arg) const {
    std::string a(trimSpace(arg));
    if (!a.empty()) {
        for (const auto& b : boards)
            if (b.row.id == a || equalFoldAscii(b.name, a)) return &b;
        return fail("no board named " + goQuote(arg) + " in this project");
    }
    for (const auto& b : boards)
        if (!b.row.archived_at) return &b;
    return fail("this project has no board yet");
}

const boardEntry* boardIndex::boardByID(const std::string& id) const {
    for (const auto& b : boards)
        if (b.row.id == id) return &b;
    return nullptr;
}

// ---- scope ----

Result<std::string> boardScope::key() {
    // The key is fetched through the session each time. Errors are reworded by boardToolError.
    auto k = sess->projectKey(cloudID);
    if (!k) return fail(boardToolError(k.error()));
    return k;
}

// The lambda captures this, so the scope must outlive every use of the returned keySource.
keySource boardScope::keys() {
    return [this] { return key(); };
}

// A seq of 0 or less gives the project's page. Seq 7 gives the page plus "/c/7".
std::string boardScope::cardWebURL(int64_t seq) const {
    std::string page = boardsWebBase() + "/p/" + escapePathSegment(cloudID);
    if (seq <= 0) return page;
    return page + "/c/" + std::to_string(seq);
}

// The context is fetched at most once per scope. A failed fetch leaves ctx empty and is not
// retried, because ctxLoaded is already set. The map is rebuilt whenever it is empty.
const std::map<std::string, std::string>& boardScope::names() {
    if (!ctxLoaded) {
        ctxLoaded = true;
        if (auto got = vesk::boardContextOf(*c, cloudID)) ctx = std::move(*got);
        names_.clear();
    }
    if (names_.empty())
        for (const auto& m : ctx.members) names_[m.user_id] = m.display_name;
    return names_;
}

// A project found only through the tab's cloud id has an empty Project, so the cloud id stands in
// as its name.
std::string boardScope::projectName() const { return project.id.empty() ? cloudID : project.name; }

// Boards keep the listing's order. Each column attaches to the first board with its board_id.
// Columns whose board is not listed are dropped. Tags map id to decrypted name.
Result<boardIndex> boardScope::index() {
    auto list = boardsList(*c, cloudID);
    if (!list) return fail(boardToolError(list.error()));
    auto ks = keys();
    boardIndex idx;
    for (const auto& b : list->boards) idx.boards.push_back({b, rowName(b.name, b.name_ct, ks), {}});
    for (const auto& col : list->columns)
        for (auto& b : idx.boards)
            if (b.row.id == col.board_id) {
                b.columns.push_back({col, rowName(col.name, col.name_ct, ks)});
                break;
            }
    for (const auto& t : list->tags) idx.tags[t.id] = rowName(t.name, t.name_ct, ks);
    return idx;
}

// An empty argument falls back to the tab's bound card and then to VESK_CARD. A number is looked
// up within this project, and an id is looked up globally. The id case is therefore checked
// against this project.
Result<cardDetail> boardScope::card(const std::string& arg) {
    std::string a(trimSpace(arg));
    if (a.empty()) a = defaultCardArg();
    if (a.empty()) return fail("no card given, and this shell is not bound to one: pass the card number, or claim a card first");
    auto parsed = TRY(parseCardArg(a));
    auto got = parsed.id.empty() ? cardBySeq(*c, cloudID, parsed.seq) : cardGet(*c, parsed.id);
    if (!got) return fail(boardToolError(got.error()));
    // A card of another project must not be changed under this project's name.
    if (!parsed.id.empty() && got->card.project_id != cloudID)
        return fail("card " + parsed.id + " belongs to another project; name that project instead");
    // A key given with the number must match the found card's project key, ignoring case.
    // Otherwise the number resolved in a different project from the one the caller meant.
    if (!parsed.key.empty() && !equalFoldAscii(parsed.key, got->card.project_key))
        return fail(goQuote(a) + " is not a card of this project: its card " + std::to_string(parsed.seq) + " is " +
                    cardRef(got->card.project_key, got->card.seq) + "; name the project the card belongs to");
    return got;
}

Result<cardContent> boardScope::content(const cardRow& row) {
    auto got = cardContentOf(keys(), row);
    if (!got) return fail(wrap(got.error(), "reading card " + cardRef(row.project_key, row.seq)));
    return got;
}

Result<cardWork> boardScope::work(const cardRow& row) {
    auto got = cardWorkOf(keys(), row);
    if (!got) return fail(wrap(got.error(), "reading the work of card " + cardRef(row.project_key, row.seq)));
    return got;
}

// Gives no progress at all when the row has no state, no percent, no label and no encrypted label.
std::optional<cardProgressOut> boardScope::progressOutOf(const cardRow& row) {
    if (row.progress_state.empty() && !row.progress_percent && !row.progress_label && row.progress_label_ct.empty())
        return std::nullopt;
    cardProgressOut p;
    p.percent = row.progress_percent;
    p.state = row.progress_state;
    p.at = row.progress_updated_at.value_or("");
    p.label = rowLabel(row.progress_label, row.progress_label_ct, keys());
    return p;
}

std::optional<cardClaimOut> claimOut(const std::string& session, const cardRow& row) {
    if (!row.claimed_by && row.claimed_session.empty()) return std::nullopt;
    cardClaimOut c;
    c.session = row.claimed_session;
    c.at = row.claimed_at.value_or("");
    if (row.claimed_by) {
        c.user = row.claimed_by->display_name;
        c.agent = row.claimed_by->agent;
        c.device = row.claimed_by->device_name;
        if (!row.claimed_by->session.empty()) c.session = row.claimed_by->session;
    }
    if (c.agent.empty()) c.agent = row.claimed_agent;
    c.mine = !session.empty() && session == c.session;
    return c;
}

// A card whose content cannot be read fails the whole brief. Tags that are unknown or have empty
// names are skipped.
Result<cardBriefOut> boardScope::brief(const boardIndex& idx, const std::string& session, const cardRow& row) {
    auto text = TRY(content(row));
    cardBriefOut b;
    b.id = row.id;
    b.ref = cardRef(row.project_key, row.seq);
    b.seq = row.seq;
    b.title = text.title;
    b.priority = row.priority.value_or("");
    b.archived = row.archived_at.has_value();
    b.claim = claimOut(session, row);
    b.progress = progressOutOf(row);
    b.url = cardWebURL(row.seq);
    for (const auto& id : row.tag_ids) {
        auto it = idx.tags.find(id);
        if (it != idx.tags.end() && !it->second.empty()) b.tags.push_back(it->second);
    }
    if (const boardEntry* board = idx.boardByID(row.board_id))
        for (const auto& c : board->columns)
            if (c.row.id == row.column_id) {
                b.board = board->name;
                b.column = c.name;
                b.columnId = c.row.id;
                b.columnKind = c.row.kind;
                break;
            }
    return b;
}

// The content is read again here for the description, checklist and links, which the brief does
// not carry.
Result<cardFullOut> boardScope::full(const boardIndex& idx, const cardDetail& detail, const std::string& session) {
    const cardRow& row = detail.card;
    auto b = TRY(brief(idx, session, row));
    auto text = TRY(content(row));
    cardFullOut f;
    f.id = b.id;
    f.ref = b.ref;
    f.seq = b.seq;
    f.title = b.title;
    f.description = text.description;
    f.checklist = text.checklist;
    f.links = text.links;
    f.board = b.board;
    f.column = b.column;
    f.columnKind = b.columnKind;
    f.priority = b.priority;
    f.tags = b.tags;
    f.dueAt = row.due_at.value_or("");
    f.archived = b.archived;
    f.claim = b.claim;
    f.progress = b.progress;
    f.contentVersion = row.content_version;
    f.workVersion = row.work_version;
    f.url = b.url;
    auto w = TRY(work(row));
    if (!w.empty()) f.work = workOut(w);
    if (row.assignee_user_id) {
        const auto& n = names();
        auto it = n.find(*row.assignee_user_id);
        if (it != n.end()) f.assignee = it->second;
    }
    // Comments that are new for the agent come first, then the rest. Each group keeps the order of
    // detail.comments.
    std::vector<cardCommentOut> fresh, rest;
    std::vector<std::string> delivered;
    for (const auto& cm : detail.comments) {
        auto body = commentBodyOf(keys(), cm);
        if (!body) return fail(wrap(body.error(), "reading a comment"));
        cardCommentOut o;
        o.id = cm.id;
        if (cm.author_user_id) {
            const auto& n = names();
            auto it = n.find(*cm.author_user_id);
            if (it != n.end()) o.author = it->second;
        }
        o.agent = cm.agent;
        o.at = cm.created_at;
        o.body = std::move(*body);
        if (cm.to_agent && !cm.delivered_at) {
            o.new_for_you = true;
            delivered.push_back(cm.id);
            fresh.push_back(std::move(o));
        } else {
            rest.push_back(std::move(o));
        }
    }
    f.comments = std::move(fresh);
    f.comments.insert(f.comments.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    // Delivery is marked only for a non-empty session. A failed mark is only printed to stderr,
    // and the card is still returned.
    if (!delivered.empty() && !session.empty())
        if (auto marked = cardCommentsMarkDelivered(*c, cloudID, delivered); !marked)
            std::fprintf(stderr, "vesk: could not mark %zu comments handed over: %s\n", delivered.size(),
                         marked.error().message().c_str());
    // Only the first 20 activity entries are included.
    for (size_t i = 0; i < detail.activity.size() && i < 20; ++i) {
        const auto& a = detail.activity[i];
        cardActivityOut o;
        o.type = a.type;
        o.at = a.created_at;
        if (a.actor_user_id) {
            const auto& n = names();
            auto it = n.find(*a.actor_user_id);
            if (it != n.end()) o.actor = it->second;
        }
        o.agent = a.agent;
        o.label = rowLabel(a.label, a.label_ct, keys());
        // data is kept only when it is a non-empty object, and stays null otherwise.
        if (a.data.is_object() && !a.data.empty()) o.data = a.data;
        f.activity.push_back(std::move(o));
    }
    return f;
}

// ---- tools ----

Result<boardSession*> boardTools::session() {
    // The session is created lazily under the mutex and shared by all calls. A failed creation is
    // not stored, so the next call tries again.
    std::lock_guard lock(mu_);
    if (!sess_) {
        sess_ = TRY(newBoardSession());
        sess_->pins = config;
    }
    return sess_.get();
}

// Attribution keys overwrite any keys of the same name already in the body.
Json boardTools::attributed(Json body) const {
    Json keys = boardAttribution(config->cloudDeviceID());
    for (auto& [k, v] : keys.items()) body[k] = v;
    return body;
}

// The order is: a named project, by name or id; then the project containing the directory, or the
// working directory when none is given; then the tab's cloud project id. A matching project
// without a cloud id fails with kBoardNotSynced instead of falling through.
Result<boardTools::cloudProject> boardTools::resolveCloudProject(const std::string& project,
                                                                 const std::string& directory) {
    config->reloadIfChanged();
    if (!project.empty()) {
        for (const auto& p : config->projects())
            if (sameName(p.name, project) || p.id == project) {
                if (p.cloudProjectId.empty()) return fail(kBoardNotSynced);
                return cloudProject{p.cloudProjectId, p};
            }
        return fail("no project named " + goQuote(project));
    }
    std::string dir = directory;
    if (dir.empty()) {
        char buf[4096];
        if (::getcwd(buf, sizeof buf)) dir = buf;
    }
    if (auto p = config->projectForDirectory(dir)) {
        if (p->cloudProjectId.empty()) return fail(kBoardNotSynced);
        return cloudProject{p->cloudProjectId, *p};
    }
    std::string tabCloud = tabCloudProjectID();
    // An empty Project here makes projectName return the cloud id.
    if (!tabCloud.empty()) return cloudProject{tabCloud, Project{}};
    return fail("no Vesk project contains " + dir + "; name the project instead");
}

// sc.c points into the shared session, so the scope is valid only while that session lives.
Result<boardScope> boardTools::scope(const std::string& project, const std::string& directory) {
    boardSession* s = TRY(session());
    auto cp = TRY(resolveCloudProject(project, directory));
    boardScope sc;
    sc.c = &s->c;
    sc.sess = s;
    sc.project = std::move(cp.project);
    sc.cloudID = std::move(cp.cloudID);
    return sc;
}

// Sets ctx and ctxLoaded up front, so sc.names() will not fetch the context a second time.
Result<boardContextOut> boardTools::boardContextOf(const std::string& project, const std::string& directory) {
    auto sc = TRY(scope(project, directory));
    auto ctx = vesk::boardContextOf(*sc.c, sc.cloudID);
    if (!ctx) return fail(boardToolError(ctx.error()));
    sc.ctx = std::move(*ctx);
    sc.ctxLoaded = true;
    auto idx = TRY(sc.index());
    boardContextOut out;
    out.project = sc.projectName();
    out.cloudProjectId = sc.cloudID;
    out.role = sc.ctx.role;
    out.agent = boardAgentName();
    out.session = boardToolSession("");
    out.deviceId = config->cloudDeviceID();
    out.myClaims = sc.ctx.my_claims;
    out.url = sc.cardWebURL(0);
    for (const auto& m : sc.ctx.members) {
        out.members.push_back({m.display_name, m.role});
        if (m.user_id == sc.ctx.user_id) out.user = m.display_name;
    }
    for (const auto& d : sc.ctx.devices) out.devices.push_back({d.name, d.online});
    bool defaultGiven = false;
    for (const auto& b : idx.boards) {
        contextBoardOut o;
        o.id = b.row.id;
        o.name = b.name;
        o.archived = b.row.archived_at.has_value();
        for (const auto& c : b.columns) o.columns.push_back({c.row.id, c.name, c.row.kind});
        if (!defaultGiven && !b.row.archived_at) o.isDefault = defaultGiven = true;
        out.boards.push_back(std::move(o));
    }
    if (idx.boards.empty()) out.hint = "This project has no board yet. card_create makes one with the default columns.";
    // A bound card that can no longer be looked up just leaves boundCard empty. A failure while
    // building its brief fails the whole call.
    if (auto bound = tabCardBinding(); bound && !bound->cardId.empty()) {
        if (auto detail = sc.card(bound->cardId)) out.boundCard = TRY(sc.brief(idx, out.session, detail->card));
    }
    return out;
}

// Needs no cloud session, only the project's cloud id. The URL is returned only after the browser
// open succeeds.
Result<std::string> boardTools::openBoardURL(const std::string& project, const std::string& directory) {
    auto cp = TRY(resolveCloudProject(project, directory));
    std::string url = boardsWebBase() + "/p/" + escapePathSegment(cp.cloudID);
    if (auto opened = openExternal(url); !opened) return fail(wrap(opened.error(), "opening " + url));
    return url;
}

} // namespace vesk
