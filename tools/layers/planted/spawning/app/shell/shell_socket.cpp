/*
 * Makes the same direct socket call as own_socket.cpp, but from shell instead of commands/session.
 */
#include <sys/socket.h>

int shell_socket() {
    return ::socket(AF_UNIX, SOCK_STREAM, 0);
}
