// Preloaded into a server under test: every bind fails as if the port were
// taken, so that no port at all can be opened.
#include <errno.h>
#include <sys/socket.h>

int bind(int socket, const struct sockaddr* address, socklen_t length)
{
    (void)socket;
    (void)address;
    (void)length;
    errno = EADDRINUSE;
    return -1;
}
