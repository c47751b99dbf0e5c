// A vault opened in the test's own data folder with a fake clock.
#pragma once

#include "store/keyring.h"
#include "store/vault.h"
#include "support/test_env.h"

namespace vesk::test {

class OpenVaultTest : public TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        resetKeychainForTests();
        auto opened = openVault({.clock = &clock});
        ASSERT_TRUE(opened) << opened.error().message();
        vault = *opened;
    }
    void TearDown() override {
        vault.reset();
        TempHomeTest::TearDown();
    }
    Vault& v() { return *vault; }
    FakeClock clock;
    std::shared_ptr<Vault> vault;
};

} // namespace vesk::test
