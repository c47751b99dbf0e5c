// Stored files and wire formats, byte for byte: records read from the fixtures and written
// again give the fixtures' text, and empty records give the fixtures' empty forms.
#include <gtest/gtest.h>

#include "agent/mcp_records.h"
#include "agent/mcp_server.h"
#include "base/json_record.h"
#include "store/gitflow.h"
#include "store/gitops.h"
#include "support/test_env.h"

using namespace vesk;

namespace {

std::string fixture(const std::string& name) {
    return test::readFile(std::string(VESK_SOURCE_DIR) + "/tests/fixtures/formats/" + name);
}

Json fixtureJson(const std::string& name) { return parseJson(fixture(name)).value(); }

// The record's full form reads and writes back unchanged; an empty record writes the empty form.
template <class T>
void roundTrip(const Json& set, const char* name) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(set.contains(name));
    const Json& full = set[name]["full"];
    EXPECT_EQ(dumpJson(rec::encode(full.get<T>())), dumpJson(full));
    EXPECT_EQ(dumpJson(rec::encode(T{})), dumpJson(set[name]["empty"]));
}

} // namespace

TEST(Formats, PageRecords) {
    Json set = fixtureJson("wire.json");
    roundTrip<Commit>(set, "Commit");
    roundTrip<Branch>(set, "Branch");
    roundTrip<CwdGit>(set, "CwdGit");
    roundTrip<CreateWorktreeRequest>(set, "CreateWorktreeRequest");
}

TEST(Formats, McpReplies) {
    Json set = fixtureJson("mcp-records.json");
    roundTrip<okOut>(set, "okOut");
    roundTrip<worktreeOut>(set, "worktreeOut");
    roundTrip<itemHeader>(set, "itemHeader");
    roundTrip<secretOut>(set, "secretOut");
    roundTrip<execOut>(set, "execOut");
    roundTrip<contextOut>(set, "contextOut");
    roundTrip<progressOut>(set, "progressOut");
    roundTrip<keepAwakeOut>(set, "keepAwakeOut");

    mcpServer srv;
    auto list = srv.server().handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
    ASSERT_TRUE(list);
    EXPECT_EQ(dumpJson(*list), fixture("mcp-tools-list.json"));
}
