// Planted: second includes third, closing a loop of three.
#pragma once
#include "corvanthel/third/third.hpp"
