// Saves a bucket into the vault of the data folder of this environment, as a bucket creation
// would: vesk-bucket-seed <project id> <saved name> <endpoint> <store name> <region> <key id> <secret>.
// Prints the saved bucket's id. For the real-window tests, which have no hosting service.
#include <cstdio>

#include "buckets/bucketvault.h"
#include "store/vault.h"

int main(int argc, char** argv) {
    using namespace vesk;
    if (argc != 8) {
        std::fprintf(stderr, "usage: vesk-bucket-seed project name endpoint store region key-id secret\n");
        return 2;
    }
    auto v = openVault();
    if (!v) {
        std::fprintf(stderr, "vault: %s\n", v.error().message().c_str());
        return 1;
    }
    std::string name = argv[2];
    auto b = saveBucket(**v, argv[6], argv[7],
                        HostingSavedBucket{.projectId = argv[1], .name = name, .app = name.substr(0, name.find(' ')),
                                           .environment = "production", .bucket = name.substr(name.rfind(' ') + 1),
                                           .storeName = argv[4], .endpoint = argv[3], .region = argv[5]});
    if (!b) {
        std::fprintf(stderr, "save: %s\n", b.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", b->id.c_str());
    return 0;
}
