// The bucket operations of the page (saved buckets, the browser, transfers) and the watcher's
// check of the saved buckets.
#pragma once

#include <string>

namespace vesk {

class App;
class BoundTable;

void bindBuckets(BoundTable& t);
// Emits buckets:changed when the saved buckets changed since the last check; the first check
// only remembers. sig is the watcher's own.
void checkBucketsChanged(App& app, std::string& sig);

} // namespace vesk
