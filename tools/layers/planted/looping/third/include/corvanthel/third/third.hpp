// Planted: third includes first, closing a loop of three.
#pragma once
#include "corvanthel/first/first.hpp"
