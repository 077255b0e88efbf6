#pragma once

namespace Brannock
{
    // Takes one use of the networking library for the process; the first use
    // starts it. Every Server and Client takes one in its constructor, through
    // its NetworkingEndpoint. Any thread.
    void InitNetworking();

    // Gives one use back; the last one stops the library, closing whatever is
    // still open. Any thread.
    void ShutdownNetworking();

    // Frees what the framework's networking code keeps for the whole process
    // (the networking library itself lives only while it has uses). Only for
    // a shared library holding this code that is being unloaded, once none
    // of its objects is left.
    void ReleaseNetworkingForUnload();
}
