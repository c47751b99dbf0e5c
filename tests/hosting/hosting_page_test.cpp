#include "dbbrowser/dbstore.h"
#include "hosting/hostingpage.h"
#include "hosting_fixture.h"

namespace vesk::test {
namespace {

TEST_F(HostingTest, ProjectOfAnApp) {
    Project a = makeProject("Alpha", home() + "/alpha");
    Project b = makeProject("Beta", home() + "/beta");
    auto save = [&](const Project& p, const std::string& name) {
        DBConnMeta m;
        m.projectId = p.id;
        m.name = name;
        m.engine = "postgres";
        ASSERT_TRUE(putDBConn(*srv->vault, m, {}, false));
    };
    save(a, "shopfront production postgres");
    save(b, "Shop production postgres");
    auto of = HostingProjectOf(*srv->config, srv->vault.get(), "shop");
    ASSERT_TRUE(of);
    EXPECT_EQ(*of, b.id);
    auto none = HostingProjectOf(*srv->config, srv->vault.get(), "other");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
    auto locked = HostingProjectOf(*srv->config, nullptr, "shop");
    ASSERT_TRUE(locked);
    EXPECT_EQ(*locked, "");

    auto unknown = resolvePageProject(*srv->config, "Gamma", "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "no project named \"Gamma\"");
    auto byCase = resolvePageProject(*srv->config, "beta", "");
    ASSERT_TRUE(byCase);
    EXPECT_EQ(byCase->id, b.id);
}

} // namespace
} // namespace vesk::test
