// Bucket creation through the hosting client: what hostingBucketCreate needs, for the MCP tool
// and the Hosting page alike.
#pragma once

#include <stop_token>

#include "buckets/bucketcreate.h"
#include "hosting/hostingtools.h"

namespace vesk {

// The creation's surroundings from a tool host: its project lookup, the hosting client, waits
// that end with the host's stop token.
BucketCreateDeps hostingBucketDeps(const HostingToolHost& h);

} // namespace vesk
