/*
 * Opens a Unix stream socket directly; the caller must close it, and gets -1 on failure.
 */
#include <sys/socket.h>

int open_own_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM, 0);
}
