// vesk:// links: the router is App::handleURL; the parser lives in base/url.h.
#pragma once

#include "base/url.h"
