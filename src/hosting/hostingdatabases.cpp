// Hosted databases: the password and login made here and sealed to the cluster, the connection
// saved in the project's Databases, reached through the service's SSH tunnel with a key made here.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/json_record.h"
#include "base/text.h"
#include "cloud/client.h"
#include "dbbrowser/dbstore.h"
#include "hosting/hostingclient.h"
#include "hosting/hostingseal.h"
#include "hosting/hostingtools.h"

namespace vesk {

namespace {

constexpr const char* kPasswordAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string replyText(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
double numberOf(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

void sshString(std::string& out, std::string_view s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    out += static_cast<char>(n >> 24);
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += s;
}

DBSSHOptions sshOptions(const hostingTunnel& t) {
    DBSSHOptions o;
    o.enabled = true;
    o.host = t.host;
    o.port = static_cast<int>(t.port);
    o.user = t.user;
    o.auth = "vault";
    o.hostFingerprint = t.host_key_fingerprint;
    return o;
}

std::string savedName(const std::string& app, const std::string& env, const std::string& db) {
    return app + " " + env + " " + db;
}

const char* kCreatedNote =
    "The connection, its password and its tunnel key are in the project's Databases. The database is private to its "
    "environment; Vesk's database browser opens it through Vesk's tunnel.";

} // namespace

Result<std::string> hostingPassword() {
    std::string out;
    while (out.size() < 32) {
        unsigned char buf[64];
        if (RAND_bytes(buf, sizeof buf) != 1) return fail("random source failed");
        // 248 is the largest multiple of 62 below 256: bytes above it are drawn again.
        for (unsigned char b : buf)
            if (b < 248 && out.size() < 32) out += kPasswordAlphabet[b % 62];
    }
    return out;
}

Result<std::pair<std::string, std::string>> hostingTunnelKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key) return fail("making the tunnel key failed");
    unsigned char pub[32], priv[32];
    size_t pubLen = sizeof pub, privLen = sizeof priv;
    bool ok = EVP_PKEY_get_raw_public_key(key, pub, &pubLen) == 1 && EVP_PKEY_get_raw_private_key(key, priv, &privLen) == 1;
    EVP_PKEY_free(key);
    if (!ok || pubLen != 32 || privLen != 32) return fail("reading the tunnel key failed");
    std::string_view pubv(reinterpret_cast<const char*>(pub), 32);
    std::string blob;
    sshString(blob, "ssh-ed25519");
    sshString(blob, pubv);
    std::string line = "ssh-ed25519 " + base64Encode(blob);

    unsigned char check[4];
    if (RAND_bytes(check, sizeof check) != 1) return fail("random source failed");
    std::string section(reinterpret_cast<const char*>(check), 4);
    section.append(reinterpret_cast<const char*>(check), 4);
    sshString(section, "ssh-ed25519");
    sshString(section, pubv);
    std::string secret(reinterpret_cast<const char*>(priv), 32);
    secret += pubv;
    sshString(section, secret);
    sshString(section, "vesk hosting tunnel");
    for (char pad = 1; section.size() % 8; pad++) section += pad;
    std::string body = "openssh-key-v1";
    body += '\0';
    sshString(body, "none");
    sshString(body, "none");
    sshString(body, "");
    body += std::string("\0\0\0\1", 4);
    sshString(body, blob);
    sshString(body, section);
    OPENSSL_cleanse(priv, sizeof priv);
    OPENSSL_cleanse(secret.data(), secret.size());
    std::string b64 = base64Encode(body);
    OPENSSL_cleanse(section.data(), section.size());
    OPENSSL_cleanse(body.data(), body.size());
    std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
    pem += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    return std::pair<std::string, std::string>{line, pem};
}

Result<hostingTunnel> fetchHostingTunnel(const cloudClient& client) {
    Json reply = TRY(hostingCallWith(client, "GET", "/tunnel"));
    hostingTunnel t;
    t.host = replyText(reply, "host");
    t.port = static_cast<int64_t>(numberOf(reply, "port"));
    t.user = replyText(reply, "user");
    t.host_key_fingerprint = replyText(reply, "host_key_fingerprint");
    if (t.host.empty() || t.port == 0 || t.user.empty() || t.host_key_fingerprint.rfind("SHA256:", 0) != 0)
        return fail("vesk-api did not say where its tunnel answers");
    return t;
}

Result<hostingDatabaseOut> hostingDatabaseCreate(HostingToolHost& h, const hostingDatabaseCreateIn& in) {
    hostingDatabaseOut out;
    out.app = in.name;
    out.environment = in.environment;
    out.engine = in.engine;
    if (in.environment.empty()) return fail("say which environment the database is for: production or staging");
    if (in.engine.empty()) return fail("say which engine: one of hosting_prices' engines, such as postgres");
    if (!h.vault) return fail(errHostingVaultUnavailable);
    Vault& v = *h.vault;
    Project project = TRY(h.resolveProject(in.project, in.directory));
    cloudClient client = TRY(hostingClient());
    std::string env = envPath(in.name, in.environment);
    std::string query = "engine=" + escapeQuery(in.engine);
    if (!in.database.empty()) query += "&name=" + escapeQuery(in.database);
    if (!in.variable.empty()) query += "&variable=" + escapeQuery(in.variable);
    Json sealing = TRY(hostingCallWith(client, "GET", env + "/databases/sealing?" + query));
    out.database = replyText(sealing, "name");
    out.variable = replyText(sealing, "variable");
    if (auto c = sealing.find("connection"); c != sealing.end() && c->is_object())
        (void)rec::read(*c, out.connection, rec::Mode::lenient);

    hostingTunnel tunnel = TRY(fetchHostingTunnel(client));
    auto [publicKey, privateKey] = TRY(hostingTunnelKey());
    std::string password = TRY(hostingPassword());

    std::map<std::string, std::string> login;
    if (auto keys = sealing.find("login_keys"); keys != sealing.end() && keys->is_array())
        for (const auto& k : *keys) {
            std::string key = k.is_string() ? k.get<std::string>() : dumpJson(k);
            if (key == "username") login[key] = out.connection.username;
            else if (key == "password") login[key] = password;
            else return fail("vesk-api asks for a login key " + goQuote(key) + " this Vesk does not know; update Vesk");
        }
    std::string tmpl = replyText(sealing, "url_template");
    if (tmpl.find("{password}") == std::string::npos)
        return fail("vesk-api gave a database URL without a place for its password");
    std::string url;
    for (size_t at = 0;;) {
        size_t p = tmpl.find("{password}", at);
        url += tmpl.substr(at, p == std::string::npos ? std::string::npos : p - at);
        if (p == std::string::npos) break;
        url += password;
        at = p + 10;
    }
    std::string cert = replyText(sealing, "certificate");
    auto sealedLogin = TRY(hostingSeal(cert, replyText(sealing, "login_scope"), login));
    auto sealedURL = TRY(hostingSeal(cert, replyText(sealing, "variables_scope"), {{"url", url}}));

    out.saved_as = savedName(in.name, in.environment, out.database);
    DBConnMeta meta;
    std::optional<DBConnWithSecrets> before; // a connection of that name kept until the service accepts
    if (auto conns = listDBConns(v, project.id))
        for (const auto& c : *conns)
            if (equalFoldAscii(c.name, out.saved_as)) {
                auto old = getDBConn(v, c.id);
                if (!old) return fail(wrap(old.error(), "reading the saved connection " + c.name));
                before = std::move(*old);
                meta.id = c.id;
                meta.options.color = c.options.color;
                break;
            }
    meta.projectId = project.id;
    meta.name = out.saved_as;
    meta.engine = in.engine;
    meta.host = out.connection.address;
    meta.port = static_cast<int>(out.connection.port);
    meta.database = out.connection.database;
    meta.username = out.connection.username;
    meta.options.tls.mode = "require";
    meta.options.ssh = sshOptions(tunnel);
    dbConnSecrets secrets;
    secrets.password = password;
    secrets.sshKey = privateKey;
    auto saved = putDBConn(v, meta, secrets, false);
    if (!saved) return fail(wrap(saved.error(), "saving the connection in " + project.name + "'s Databases"));

    Json body = Json::object();
    body["name"] = out.database;
    body["engine"] = in.engine;
    body["size"] = in.size;
    body["storage_gb"] = in.storage_gb;
    body["instances"] = in.instances;
    body["mode"] = in.mode;
    body["variable"] = out.variable;
    Json loginJson = Json::object();
    for (auto& [k, s] : sealedLogin) loginJson[k] = s;
    body["login"] = std::move(loginJson);
    body["url"] = sealedURL.at("url");
    body["tunnel_key"] = publicKey;
    auto reply = hostingCallWith(client, "POST", env + "/databases", &body);
    if (!reply) {
        // Refused: the connection goes back to what it was, or away when this call made it.
        Result<void> undo = {};
        if (before) {
            if (auto r = putDBConn(v, before->meta, before->secrets, false); !r) undo = fail(r.error());
        } else {
            undo = deleteDBConn(v, saved->id);
        }
        if (!undo)
            return fail(withNote(reply.error(), " (and the connection saved for it stays in Databases: " +
                                                    undo.error().message() + ")"));
        return fail(reply.error());
    }
    SysTime deadline = hostingNow() + hostingTimings().settleWait;
    Json now = std::move(*reply);
    for (;;) {
        out.status = replyText(now, "status");
        out.message = replyText(now, "message");
        out.month = numberOf(now, "month");
        if (out.status == "ready" || out.status == "sleeping" || hostingNow() >= deadline) {
            out.note = kCreatedNote;
            return out;
        }
        TRY(sleepCtx(h.stop, hostingTimings().pause));
        now = TRY(hostingCallWith(client, "GET", env + "/databases/" + escapePathSegment(out.database)));
    }
}

Result<Json> followDatabase(std::stop_token stop, const std::string& path, Json first) {
    SysTime deadline = hostingNow() + hostingTimings().settleWait;
    Json last = std::move(first);
    for (;;) {
        TRY(sleepCtx(stop, hostingTimings().pause));
        last = TRY(hostingCall("GET", path));
        std::string status = replyText(last, "status");
        bool settled = status == "sleeping" ||
                       (status == "ready" && numberOf(last, "instances") <= numberOf(last, "ready_instances"));
        if (settled || hostingNow() >= deadline) return last;
    }
}

Result<Json> hostingDatabaseUpdate(HostingToolHost& h, const hostingDatabaseUpdateIn& in) {
    if (in.environment.empty() || in.database.empty())
        return fail("say which environment and which database: production or staging, and its name");
    Json body = Json::object();
    if (in.size) body["size"] = *in.size;
    if (in.storage_gb) body["storage_gb"] = *in.storage_gb;
    if (in.instances) body["instances"] = *in.instances;
    if (in.mode) body["mode"] = *in.mode;
    if (body.empty()) return fail("give a new size, disk, number of instances or mode");
    std::string path = envPath(in.name, in.environment) + "/databases/" + escapePathSegment(in.database);
    Json reply = TRY(hostingCall("PATCH", path, &body));
    return followDatabase(h.stop, path, std::move(reply));
}

Result<hostingDatabaseTunnelOut> hostingDatabaseTunnel(HostingToolHost& h, const hostingDatabaseTunnelIn& in) {
    hostingDatabaseTunnelOut out;
    out.saved_as = savedName(in.name, in.environment, in.database);
    if (in.environment.empty() || in.database.empty())
        return fail("say which environment and which database: production or staging, and its name");
    if (!h.vault) return fail(errHostingVaultUnavailable);
    Vault& v = *h.vault;
    Project project = TRY(h.resolveProject(in.project, in.directory));
    cloudClient client = TRY(hostingClient());
    auto conns = TRY(listDBConns(v, project.id));
    std::optional<DBConnMeta> found;
    for (const auto& c : conns)
        if (equalFoldAscii(c.name, out.saved_as)) {
            found = c;
            break;
        }
    if (!found)
        return fail(project.name + "'s Databases has no connection named " + goQuote(out.saved_as) +
                    ". A database's password is kept only with its connection, where hosting_database_create saved it");
    DBConnWithSecrets conn = TRY(getDBConn(v, found->id));
    hostingTunnel tunnel = TRY(fetchHostingTunnel(client));
    auto [publicKey, privateKey] = TRY(hostingTunnelKey());
    // The cluster hears of the new key first: the saved key keeps working until it has it.
    Json body{{"key", publicKey}};
    std::string path = "/v1/hosting" + envPath(in.name, in.environment) + "/databases/" +
                       escapePathSegment(in.database) + "/tunnel";
    Json reply;
    if (auto ok = client.doWith("PUT", path, &body, &reply); !ok) return fail(ok.error());
    conn.meta.options.ssh = sshOptions(tunnel);
    conn.secrets.sshKey = privateKey;
    if (auto ok = putDBConn(v, conn.meta, conn.secrets, false); !ok)
        return fail(wrap(ok.error(), "saving the key with the connection in " + project.name +
                                         "'s Databases (the key the cluster has now is lost; run "
                                         "hosting_database_tunnel again)"));
    out.note = "Vesk's database browser opens it through Vesk's tunnel, with a key made on this computer. A key it had "
               "before opens nothing now.";
    return out;
}

} // namespace vesk
