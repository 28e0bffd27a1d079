// Settings and counters of the lazy zone cache as the node entry sees them.
// The cache itself belongs to the zone-data layer.
#pragma once

#include "dns/lazy_cache.h"
