#include "support/cloud_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace vesk::test {

// Parsing with exceptions off yields a discarded value on bad input, which is turned into JSON
// null here.
nlohmann::json HttpReply::json() const {
    auto j = nlohmann::json::parse(body, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

struct CloudStandin::Impl {
    ServerProcess server;
    int port = 0;
};

CloudStandin::CloudStandin(std::vector<std::string> extraArgs) : impl_(std::make_unique<Impl>()) {
    std::vector<std::string> argv = {"node", std::string(VESK_SOURCE_DIR) + "/tests/standins/cloud/server.mjs",
                                     "--port", "0"};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    auto line = nlohmann::json::parse(impl_->server.start(argv), nullptr, false);
    // The server reports its port as JSON such as {"port": 41234}; any other shape leaves port at
    // 0.
    if (line.is_object() && line.contains("port") && line["port"].is_number_integer()) impl_->port = line["port"].get<int>();
    // Construction still finishes on failure, so later requests target port 0 and come back with
    // status 0.
    if (!impl_->port) ADD_FAILURE() << "the cloud stand-in did not start";
}

CloudStandin::~CloudStandin() = default;

int CloudStandin::port() const { return impl_->port; }

std::string CloudStandin::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

HttpReply CloudStandin::request(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& token, const std::string& contentType) const {
    HttpReply reply;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A reply with status 0 and an empty body means no connection was made.
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(impl_->port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    // Connection: close lets the read loop below stop at end of stream instead of tracking the
    // reply length.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) req += "Content-Type: " + contentType + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (size_t off = 0; off < req.size();) {
        auto n = ::write(fd, req.data() + off, req.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto headEnd = raw.find("\r\n\r\n");
    if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return reply;
    // The three characters after "HTTP/1.1 " are the status code: for example, "HTTP/1.1 404 Not
    // Found" gives 404.
    reply.status = std::stoi(raw.substr(9, 3));
    std::string head = raw.substr(0, headEnd);
    std::string rest = raw.substr(headEnd + 4);
    bool chunked = head.find("Transfer-Encoding: chunked") != std::string::npos ||
                   head.find("transfer-encoding: chunked") != std::string::npos;
    if (!chunked) {
        reply.body = rest;
        return reply;
    }
    // Each chunk is a hex size line, then the data, then CRLF: "1a\r\n" is followed by 26 bytes. A
    // size of 0 ends the body.
    for (size_t pos = 0;;) {
        auto eol = rest.find("\r\n", pos);
        if (eol == std::string::npos) break;
        size_t size = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
        if (size == 0) break;
        reply.body.append(rest, eol + 2, size);
        pos = eol + 2 + size + 2;
    }
    return reply;
}

nlohmann::json CloudStandin::admin(const std::string& method, const std::string& path,
                                   const nlohmann::json& body) const {
    auto r = request(method, "/_admin" + path, body.is_null() ? "" : body.dump());
    // Status 0 means no reply arrived at all.
    if (r.status == 0 || r.status >= 400) {
        ADD_FAILURE() << "admin " << method << " " << path << ": " << r.status << " " << r.body;
        return nullptr;
    }
    return r.json();
}

nlohmann::json CloudStandin::user(const std::string& email) const {
    return admin("POST", "/users", {{"email", email}});
}

} // namespace vesk::test
