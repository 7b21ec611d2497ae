// The signed network bootstrap: verification of the document against its policy, the
// rollback cache and the installed profile that turns it into service locations.
#pragma once

#include "corvanthel/network_bootstrap/cache.hpp"
#include "corvanthel/network_bootstrap/profile.hpp"
#include "corvanthel/network_bootstrap/verify.hpp"
