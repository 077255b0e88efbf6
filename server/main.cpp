#include "server/FarlinkServer.h"
#include "server/StopSignals.h"

#include <cstdio>
#include <exception>

// The dedicated server's entry point. The command line is ignored. Ends with
// 0, or with the code a mod gave os.exit.
int main()
{
    // Before any thread starts, so that every thread leaves the signals to it.
    StopSignals signals;
    try
    {
        FarlinkServer server;
        signals.SetStop([&server] { server.Stop(); });
        // Gone before the server is.
        struct StopCleared
        {
            StopSignals& signals;
            ~StopCleared() { signals.SetStop({}); }
        } cleared{signals};
        server.Run();
    }
    catch (const std::exception& error)
    {
        // Start-up failures that the server does not handle itself, such as a
        // logs folder that cannot be created.
        std::fprintf(stderr, "FarlinkServer could not start: %s\n", error.what());
        return 1;
    }
    return FarlinkServer::GetExitCode();
}
