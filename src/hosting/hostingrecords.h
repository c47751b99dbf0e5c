// Input and output records of the hosting tools; their field lists are the tools' schemas.
// Names are snake_case as the tools' wire is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"

namespace vesk {

struct hostingNoIn {};
inline auto recordFields(const hostingNoIn*) { return rec::fields(); }

struct hostingProcessIn {
    std::string name;
    std::string mode;
    std::string size;
    int64_t instances = 0;
    double awake_hours = 0;
};
inline auto recordFields(const hostingProcessIn*) {
    using R = hostingProcessIn;
    return rec::fields(rec::req("name", &R::name, "The process within the app, such as web or worker."),
                       rec::req("mode", &R::mode, "always_on or sleeps."),
                       rec::req("size", &R::size, "An instance size from hosting_prices, such as xs, s, m or l."),
                       rec::req("instances", &R::instances,
                                "Instances running when always on, or the most at once when it sleeps."),
                       rec::opt("awake_hours", &R::awake_hours,
                                "For a process that sleeps: the instance-hours it is expected to be awake in a month."));
}

struct hostingDatabaseIn {
    std::string engine;
    std::string size;
    int64_t storage_gb = 0;
    int64_t instances = 0;
    std::string mode;
    double awake_hours = 0;
};
inline auto recordFields(const hostingDatabaseIn*) {
    using R = hostingDatabaseIn;
    return rec::fields(
        rec::req("engine", &R::engine, "A database engine from hosting_prices' engines, such as postgres."),
        rec::req("size", &R::size,
                 "The size of its servers, from hosting_prices, mini included; at least the engine's min_memory_mb."),
        rec::req("storage_gb", &R::storage_gb, "Its disk in GB, from 1 to 500."),
        rec::opt("instances", &R::instances, "1, or 2 to 5 for a primary with standbys. 1 unless given."),
        rec::opt("mode", &R::mode,
                 "always_on, or sleeps: asleep while its app sleeps, billed by awake hours. always_on unless given."),
        rec::opt("awake_hours", &R::awake_hours,
                 "For one that sleeps: the hours it is expected to be awake in a month."));
}

struct hostingQuoteIn {
    std::vector<hostingProcessIn> processes;
    std::vector<hostingDatabaseIn> databases;
    double volume_gb = 0;
    double egress_gb = 0;
    double build_minutes = 0;
    int64_t custom_domains = 0;
};
inline auto recordFields(const hostingQuoteIn*) {
    using R = hostingQuoteIn;
    return rec::fields(rec::req("processes", &R::processes, "The app's processes; a web app has one, web."),
                       rec::opt("databases", &R::databases, "The app's databases, each a server of its own."),
                       rec::opt("volume_gb", &R::volume_gb, "Disk the app keeps between restarts, in GB."),
                       rec::opt("egress_gb", &R::egress_gb, "Traffic out in a month, in GB."),
                       rec::opt("build_minutes", &R::build_minutes, "Build minutes in a month."),
                       rec::opt("custom_domains", &R::custom_domains, "Domains of the user's own pointed at the app."));
}

struct hostingPublicPortIn {
    bool tcp = false;
    bool udp = false;
};
inline auto recordFields(const hostingPublicPortIn*) {
    using R = hostingPublicPortIn;
    return rec::fields(rec::opt("tcp", &R::tcp, "The port takes TCP."), rec::opt("udp", &R::udp, "The port takes UDP."));
}

struct hostingAppCreateIn {
    std::string name;
    std::string project;
    std::string directory;
    std::string mode;
    std::string size;
    int64_t instances = 0;
    int64_t port = 0;
    int64_t disk_gb = 0;
    std::string disk_path;
    std::vector<hostingPublicPortIn> public_ports;
};
inline auto recordFields(const hostingAppCreateIn*) {
    using R = hostingAppCreateIn;
    return rec::fields(
        rec::req("name", &R::name,
                 "The app's name and URL label: lowercase letters, digits and dashes, 3 to 30 long, starting with a "
                 "letter."),
        rec::opt("project", &R::project,
                 "The Vesk project the app belongs to, whose Hosting page lists it. The project owning the directory "
                 "unless given."),
        rec::opt("directory", &R::directory,
                 "Resolves the project when project is not given. The current directory unless given."),
        rec::req("mode", &R::mode, "always_on, sleeps or server."),
        rec::req("size", &R::size, "An instance size from hosting_prices."),
        rec::opt("instances", &R::instances,
                 "Instances running when always on, or the most at once when it sleeps. 1 for most apps. Not for a "
                 "server."),
        rec::opt("port", &R::port, "The port the app listens on. It is also given to the app in PORT. Not for a server."),
        rec::opt("disk_gb", &R::disk_gb, "A server's disk in GB, kept across deploys; none unless given."),
        rec::opt("disk_path", &R::disk_path, "The folder a server's disk is mounted at, such as /data."),
        rec::opt("public_ports", &R::public_ports,
                 "A server's public ports, 1 to 5, each for TCP, UDP or both; Vesk numbers them."));
}

struct hostingEnvironmentCreateIn {
    std::string name;
    std::optional<std::string> mode;
    std::optional<std::string> size;
    std::optional<int64_t> instances;
    std::optional<int64_t> port;
};
inline auto recordFields(const hostingEnvironmentCreateIn*) {
    using R = hostingEnvironmentCreateIn;
    return rec::fields(
        rec::req("name", &R::name, "The app to add staging to."),
        rec::opt("mode", &R::mode, "always_on or sleeps. sleeps unless given."),
        rec::opt("size", &R::size, "An instance size from hosting_prices. Production's unless given."),
        rec::opt("instances", &R::instances,
                 "Instances running when always on, or the most at once when it sleeps. 1 unless given."),
        rec::opt("port", &R::port, "The port the app listens on. Production's unless given."));
}

struct hostingAppUpdateIn {
    std::string name;
    std::string environment;
    std::optional<std::string> mode;
    std::optional<std::string> size;
    std::optional<int64_t> instances;
    std::optional<int64_t> port;
    std::optional<int64_t> disk_gb;
    std::optional<std::string> disk_path;
    std::optional<std::vector<hostingPublicPortIn>> public_ports;
};
inline auto recordFields(const hostingAppUpdateIn*) {
    using R = hostingAppUpdateIn;
    return rec::fields(
        rec::req("name", &R::name, "The app to change."),
        rec::req("environment", &R::environment, "production or staging."),
        rec::opt("mode", &R::mode, "always_on or sleeps; a server stays a server."),
        rec::opt("size", &R::size, "An instance size from hosting_prices."),
        rec::opt("instances", &R::instances, "Instances running when always on, or the most at once when it sleeps."),
        rec::opt("port", &R::port, "The port the app listens on."),
        rec::opt("disk_gb", &R::disk_gb, "A server's disk in GB; it only grows."),
        rec::opt("disk_path", &R::disk_path, "The folder a server's disk is mounted at."),
        rec::opt("public_ports", &R::public_ports,
                 "A server's public ports, the whole list: each keeps its number in its place, new ones get new "
                 "numbers."));
}

struct hostingDeployIn {
    std::string name;
    std::string environment;
    std::string directory;
};
inline auto recordFields(const hostingDeployIn*) {
    using R = hostingDeployIn;
    return rec::fields(
        rec::req("name", &R::name, "The app to deploy to, registered with hosting_app_create."),
        rec::opt("environment", &R::environment,
                 "production or staging. Needed once the app has staging; an app with only production deploys there."),
        rec::opt("directory", &R::directory,
                 "The project folder, with its Dockerfile at the top. Defaults to the current directory."));
}

struct hostingDeployOut {
    std::string app;
    std::string environment;
    std::string build;
    std::string build_status;
    std::string status;
    std::string url;
    std::string message;
    std::string public_address;
    std::vector<Json> public_ports; // as the service gave them
    int64_t source_bytes = 0;
    int64_t files = 0;
    std::string build_log;
    std::vector<std::string> left_out; // files kept out of the upload on purpose
};
inline auto recordFields(const hostingDeployOut*) {
    using R = hostingDeployOut;
    return rec::fields(rec::req("app", &R::app), rec::opt("environment", &R::environment), rec::req("build", &R::build),
                       rec::req("build_status", &R::build_status), rec::opt("status", &R::status),
                       rec::opt("url", &R::url), rec::opt("message", &R::message),
                       rec::opt("public_address", &R::public_address),
                       rec::opt("public_ports", &R::public_ports).plainSchema(),
                       rec::req("source_bytes", &R::source_bytes), rec::req("files", &R::files),
                       rec::opt("build_log", &R::build_log), rec::opt("left_out", &R::left_out));
}

struct hostingDeployImageIn {
    std::string name;
    std::string environment;
    std::string image;
};
inline auto recordFields(const hostingDeployImageIn*) {
    using R = hostingDeployImageIn;
    return rec::fields(rec::req("name", &R::name, "The app to deploy to."),
                       rec::req("environment", &R::environment, "production or staging."),
                       rec::req("image", &R::image,
                                "The image reference, such as nginxinc/nginx-unprivileged:1.29-alpine."));
}

struct hostingPromoteIn {
    std::string name;
    std::string from;
    std::string to;
};
inline auto recordFields(const hostingPromoteIn*) {
    using R = hostingPromoteIn;
    return rec::fields(rec::req("name", &R::name, "The app."),
                       rec::req("from", &R::from, "The environment whose running image is promoted, usually staging."),
                       rec::req("to", &R::to, "The environment that runs it next, usually production."));
}

struct hostingRollout {
    std::string app;
    std::string environment;
    std::string status;
    std::string url;
    std::string image;
    std::string message;
    std::string public_address;
    std::vector<Json> public_ports;
};
inline auto recordFields(const hostingRollout*) {
    using R = hostingRollout;
    return rec::fields(rec::req("app", &R::app), rec::req("environment", &R::environment),
                       rec::opt("status", &R::status), rec::opt("url", &R::url), rec::opt("image", &R::image),
                       rec::opt("message", &R::message), rec::opt("public_address", &R::public_address),
                       rec::opt("public_ports", &R::public_ports).plainSchema());
}

struct hostingNameIn {
    std::string name;
};
inline auto recordFields(const hostingNameIn*) { return rec::fields(rec::req("name", &hostingNameIn::name, "The app.")); }

struct hostingLogsIn {
    std::string name;
    std::string environment;
    std::string build;
    int64_t tail = 0;
};
inline auto recordFields(const hostingLogsIn*) {
    using R = hostingLogsIn;
    return rec::fields(rec::req("name", &R::name, "The app."),
                       rec::opt("environment", &R::environment, "production or staging; needed unless build is given."),
                       rec::opt("build", &R::build, "A build id, to read that build's output instead of the app's."),
                       rec::opt("tail", &R::tail,
                                "How many lines from the end, per instance (default 200, at most 5000)."));
}

struct hostingEnvIn {
    std::string name;
    std::string environment;
};
inline auto recordFields(const hostingEnvIn*) {
    using R = hostingEnvIn;
    return rec::fields(rec::req("name", &R::name, "The app."),
                       rec::req("environment", &R::environment, "production or staging."));
}

struct hostingVarIn {
    std::string name;
    std::string secret;
    std::optional<std::string> value;
};
inline auto recordFields(const hostingVarIn*) {
    using R = hostingVarIn;
    return rec::fields(
        rec::req("name", &R::name, "The variable's name in the app, such as DATABASE_URL."),
        rec::opt("secret", &R::secret,
                 "The key of the Vesk secret, in the project or Global, whose value the variable gets. The value is "
                 "read from the vault and sealed on this computer; it never enters the conversation."),
        rec::opt("value", &R::value,
                 "A plain value, for configuration that is not secret, such as production for NODE_ENV. Never a "
                 "secret's value: give secret for those."));
}

struct hostingEnvSetIn {
    std::string name;
    std::string environment;
    std::vector<hostingVarIn> vars;
    std::string project;
    std::string directory;
};
inline auto recordFields(const hostingEnvSetIn*) {
    using R = hostingEnvSetIn;
    return rec::fields(
        rec::req("name", &R::name, "The app."), rec::req("environment", &R::environment, "production or staging."),
        rec::req("vars", &R::vars, "The variables to set, each from a Vesk secret or a plain value."),
        rec::opt("project", &R::project,
                 "The Vesk project whose secrets are used. Defaults to the project owning the directory."),
        rec::opt("directory", &R::directory,
                 "Resolves the project when project is not given. Defaults to the current directory."));
}

struct hostingEnvSetOut {
    std::string app;
    std::string environment;
    std::vector<std::string> set;
    std::vector<std::string> vars;
    bool restarting = false;
};
inline auto recordFields(const hostingEnvSetOut*) {
    using R = hostingEnvSetOut;
    return rec::fields(rec::req("app", &R::app), rec::req("environment", &R::environment), rec::req("set", &R::set),
                       rec::req("vars", &R::vars), rec::req("restarting", &R::restarting));
}

struct hostingEnvUnsetIn {
    std::string name;
    std::string environment;
    std::vector<std::string> names;
};
inline auto recordFields(const hostingEnvUnsetIn*) {
    using R = hostingEnvUnsetIn;
    return rec::fields(rec::req("name", &R::name, "The app."),
                       rec::req("environment", &R::environment, "production or staging."),
                       rec::req("names", &R::names, "The variables to remove."));
}

} // namespace vesk

namespace vesk {

struct hostingDatabaseCreateIn {
    std::string name;
    std::string environment;
    std::string engine;
    std::string size;
    int64_t storage_gb = 0;
    int64_t instances = 0;
    std::string mode;
    std::string database;
    std::string variable;
    std::string project;
    std::string directory;
};
inline auto recordFields(const hostingDatabaseCreateIn*) {
    using R = hostingDatabaseCreateIn;
    return rec::fields(
        rec::req("name", &R::name, "The app."), rec::req("environment", &R::environment, "production or staging."),
        rec::req("engine", &R::engine, "The engine, from hosting_prices' engines, such as postgres."),
        rec::req("size", &R::size,
                 "The size of the database's servers, from hosting_prices: mini for small apps, or a guaranteed size "
                 "(s or larger for postgres)."),
        rec::req("storage_gb", &R::storage_gb, "Its disk in GB, from 1 to 500."),
        rec::opt("instances", &R::instances,
                 "1, or 2 to 5 for high availability: a primary with standbys that take over when it fails, each "
                 "priced as a server with its own disk. 1 unless given."),
        rec::opt("mode", &R::mode,
                 "always_on, or sleeps: asleep while its app sleeps, its disk kept, billed by the hours it is awake; "
                 "waking adds about 15 seconds to the first request. One instance only. always_on unless given."),
        rec::opt("database", &R::database,
                 "Its name within the app: 1 to 20 lowercase letters, digits and dashes. The engine's name unless "
                 "given."),
        rec::opt("variable", &R::variable,
                 "The environment variable the app finds its URL in. The engine's (DATABASE_URL for postgres) unless "
                 "given."),
        rec::opt("project", &R::project,
                 "The Vesk project whose Databases keep its connection. The project owning the directory unless "
                 "given."),
        rec::opt("directory", &R::directory,
                 "Resolves the project when project is not given. The current directory unless given."));
}

struct hostingDatabaseConnection {
    std::string host;
    std::string address;
    int64_t port = 0;
    std::string database;
    std::string username;
};
inline auto recordFields(const hostingDatabaseConnection*) {
    using R = hostingDatabaseConnection;
    return rec::fields(rec::req("host", &R::host), rec::req("address", &R::address), rec::req("port", &R::port),
                       rec::req("database", &R::database), rec::req("username", &R::username));
}

struct hostingDatabaseOut {
    std::string app;
    std::string environment;
    std::string database;
    std::string engine;
    std::string variable;
    std::string status;
    std::string message;
    hostingDatabaseConnection connection;
    std::string saved_as;
    double month = 0;
    std::string note;
};
inline auto recordFields(const hostingDatabaseOut*) {
    using R = hostingDatabaseOut;
    return rec::fields(rec::req("app", &R::app), rec::req("environment", &R::environment),
                       rec::req("database", &R::database), rec::req("engine", &R::engine),
                       rec::req("variable", &R::variable), rec::req("status", &R::status),
                       rec::opt("message", &R::message), rec::req("connection", &R::connection),
                       rec::req("saved_as", &R::saved_as), rec::req("month", &R::month), rec::opt("note", &R::note));
}

struct hostingDatabaseUpdateIn {
    std::string name;
    std::string environment;
    std::string database;
    std::optional<std::string> size;
    std::optional<int64_t> storage_gb;
    std::optional<int64_t> instances;
    std::optional<std::string> mode;
};
inline auto recordFields(const hostingDatabaseUpdateIn*) {
    using R = hostingDatabaseUpdateIn;
    return rec::fields(rec::req("name", &R::name, "The app."),
                       rec::req("environment", &R::environment, "production or staging."),
                       rec::req("database", &R::database, "The database's name within the app, such as postgres."),
                       rec::opt("size", &R::size, "A new size for its servers, from hosting_prices."),
                       rec::opt("storage_gb", &R::storage_gb, "A larger disk in GB, up to 500. A disk only grows."),
                       rec::opt("instances", &R::instances, "1, or 2 to 5 for a primary with standbys."),
                       rec::opt("mode", &R::mode, "always_on, or sleeps while its app does (one instance only)."));
}

struct hostingDatabaseTunnelIn {
    std::string name;
    std::string environment;
    std::string database;
    std::string project;
    std::string directory;
};
inline auto recordFields(const hostingDatabaseTunnelIn*) {
    using R = hostingDatabaseTunnelIn;
    return rec::fields(
        rec::req("name", &R::name, "The app."), rec::req("environment", &R::environment, "production or staging."),
        rec::req("database", &R::database, "The database's name within the app, such as postgres."),
        rec::opt("project", &R::project,
                 "The Vesk project whose Databases keep its connection. The project owning the directory unless "
                 "given."),
        rec::opt("directory", &R::directory,
                 "Resolves the project when project is not given. The current directory unless given."));
}

struct hostingDatabaseTunnelOut {
    std::string saved_as;
    std::string note;
};
inline auto recordFields(const hostingDatabaseTunnelOut*) {
    using R = hostingDatabaseTunnelOut;
    return rec::fields(rec::req("saved_as", &R::saved_as), rec::req("note", &R::note));
}

} // namespace vesk
