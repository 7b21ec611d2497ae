/*
 * Defines right() by calling left(), so each side depends on the other.
 */
#include "corvanthel/right/right.hpp"
#include "corvanthel/left/left.hpp"

// The qualified name compiles only because right.hpp already declares right() in planted.
int planted::right() {
    return planted::left();
}
