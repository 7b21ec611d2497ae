// Planted: first includes second, closing a loop of three.
#pragma once
#include "corvanthel/second/second.hpp"
