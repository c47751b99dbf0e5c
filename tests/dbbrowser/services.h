// The servers started by scripts/test-services for these tests (VESK_SERVICES_ENV names their
// services.env). Without them a test skips, except under CI=true, where it fails.
#pragma once

#include <gtest/gtest.h>
#include <map>
#include <string>

#include "support/test_env.h"

namespace vesk::test {

struct Services {
    std::map<std::string, std::string> values;
    const std::string& operator[](const std::string& key) const;
    int port(const std::string& key) const { return std::stoi((*this)[key]); }
};

// The loaded services, or nullptr when they are not there (the reason in *why).
const Services* loadServices(std::string* why);

} // namespace vesk::test

// At the start of a test that needs the servers; makes `svc` a reference to them.
#define REQUIRE_SERVICES(svc)                                                              \
    std::string svc##_why;                                                                 \
    const ::vesk::test::Services* svc##_ptr = ::vesk::test::loadServices(&svc##_why);      \
    VESK_NEEDS(svc##_ptr, "test servers missing: " << svc##_why);                          \
    const ::vesk::test::Services& svc = *svc##_ptr
