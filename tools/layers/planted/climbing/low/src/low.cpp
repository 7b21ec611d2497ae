/*
 * Code under low reaches up into high: low() returns the 1 that high() gives.
 */
#include "corvanthel/high/high.hpp"

int low() {
    return planted::high();
}
