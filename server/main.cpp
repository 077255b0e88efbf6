#include "server/FarlinkServer.h"

#include <cstdio>
#include <exception>

// The dedicated server's entry point. The command line is ignored.
int main()
{
    try
    {
        FarlinkServer server;
        server.Run();
    }
    catch (const std::exception& error)
    {
        // Start-up failures that the server does not handle itself, such as a
        // logs folder that cannot be created.
        std::fprintf(stderr, "FarlinkServer could not start: %s\n", error.what());
        return 1;
    }
    return 0;
}
