/*
 * Code under shared that includes alpha's header, while alpha_commands.cpp includes the shared
 * one.
 */
#include "commands/alpha/alpha_commands.hpp"

int shared_sources() {
    return 0;
}
