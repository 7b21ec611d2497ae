/*
 * Code under accounts that includes requests and vault headers; the function itself uses neither.
 */
#include "corvanthel/account_service/requests/ipc_time.hpp"
#include "corvanthel/account_service/vault/vault_store.hpp"

int account_reach() {
    return 0;
}
