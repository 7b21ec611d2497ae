/*
 * Code under vault that includes bootstrap and requests headers; the function needs neither.
 */
#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/account_service/requests/unix_service.hpp"

int vault_reach() {
    return 0;
}
