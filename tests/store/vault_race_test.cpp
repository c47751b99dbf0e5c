// The vault under processes that run at once: first use, backups.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>

#include "base/files.h"
#include "first_use_race.h"

using namespace vesk;
using namespace std::chrono_literals;

class VaultRaceTest : public test::TempHomeTest {};

// The private-file store: every process makes the key under one lock, create-only.
TEST_F(VaultRaceTest, FirstUseByManyProcessesMakesOneKey) {
    for (int round = 0, n = test::raceRounds(3); round < n; ++round) {
        test::firstUseRace(home(), round);
        std::string marker = test::readFile(home() + "/round-" + std::to_string(round) + "/Vesk/vault-key-store");
        EXPECT_EQ(marker, "file\n");
        if (HasFailure()) break;
    }
}

// The key exists and vault.db does not: the twenty commands all create and open the new
// database at the same moment. Each waits for the others' locks and succeeds.
TEST_F(VaultRaceTest, FirstOpeningsOfANewDatabaseAllSucceed) {
    for (int round = 0, n = test::raceRounds(5); round < n; ++round) {
        test::firstUseRace(home(), round, true);
        if (HasFailure()) break;
    }
}

// Openings that copy at once each make their copy under their own temp name; the newest copy
// holds what the vault held at the last opening, and no temp file stays behind.
TEST_F(VaultRaceTest, ConcurrentOpeningsKeepTheirBackups) {
    // Every opening of a changed vault copies it.
    const std::vector<std::pair<std::string, std::string>> noSpacing{{"VESK_BACKUP_SPACING", "0"}};
    // The copies are made by detached processes: they become this process's children to reap.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(test::runVesk({"init", "Backups"}, home(), std::nullopt, noSpacing).exitCode, 0);
    const std::string backups = dataDir() + "/backups";
    for (int round = 0, n = test::raceRounds(3); round < n; ++round) {
        auto add = test::runVesk({"add-secret", "KEY_" + std::to_string(round), "-v", "value", "-p", "Backups"}, "",
                                 std::nullopt, noSpacing);
        ASSERT_EQ(add.exitCode, 0) << add.err;
        std::vector<std::thread> runs;
        for (int i = 0; i < 10; ++i)
            runs.emplace_back([&] { test::runVesk({"version"}, "", std::nullopt, noSpacing); });
        for (auto& t : runs) t.join();
    }
    // Every copier has ended once none is left to reap; then the backups lock is free and no
    // temp file is left.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {}
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    auto busy = [&] {
        int fd = ::open((backups + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
        bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        for (auto& e : std::filesystem::directory_iterator(backups))
            if (e.path().filename().string().starts_with(".vault-copy-")) return true;
        return locked;
    };
    ASSERT_FALSE(busy());
    std::vector<std::string> copies;
    for (auto& e : std::filesystem::directory_iterator(backups)) {
        std::string name = e.path().filename().string();
        if (name.starts_with("vault-") && name.ends_with(".db")) copies.push_back(name);
    }
    ASSERT_FALSE(copies.empty());
    std::sort(copies.begin(), copies.end());
    auto v = openVault({.dir = dataDir()});
    ASSERT_TRUE(v);
    (*v)->close();
    // The newest copy holds every secret (read through SQLite directly: it is a whole database).
    auto db = SqlDb::open(backups + "/" + copies.back());
    ASSERT_TRUE(db);
    auto rows = (*db)->query("SELECT count(*) FROM secrets");
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].integer(0), test::raceRounds(3));
}
