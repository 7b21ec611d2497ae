/*
 * Code under alpha that includes beta's header and the shared one besides its own.
 */
#include "commands/alpha/alpha_commands.hpp"
#include "commands/beta/beta_commands.hpp"
#include "commands/shared/shared_sources.hpp"

int alpha_commands() {
    return 0;
}
