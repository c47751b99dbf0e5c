// Test support: the cloud and hosting stand-in (tests/standins/cloud/server.mjs), started on a
// free loopback port for one test and stopped when the object goes.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

struct HttpReply {
    int status = 0;
    std::string body;
    nlohmann::json json() const; // the body as JSON (null when empty or not JSON)
};

class CloudStandin {
public:
    // Starts `node server.mjs --port 0` with the extra arguments (such as {"--s3", url}) and waits
    // for its {"port":N} line; a stand-in that does not come up fails the test (ADD_FAILURE) and
    // leaves port() at 0.
    explicit CloudStandin(std::vector<std::string> extraArgs = {});
    ~CloudStandin(); // stops it (SIGTERM to its pid)
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    int port() const;
    std::string base() const; // "http://127.0.0.1:N", the cloud API base

    // One plain HTTP request to the stand-in; a bearer token is sent when given.
    HttpReply request(const std::string& method, const std::string& path, const std::string& body = "",
                      const std::string& token = "", const std::string& contentType = "application/json") const;
    // One admin call (path under /_admin); a reply of 400 or more fails the test and gives null.
    nlohmann::json admin(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr) const;
    // A user with a fresh session token, made without the sign-in mail: {"user_id","email","token",...}.
    nlohmann::json user(const std::string& email) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vesk::test
