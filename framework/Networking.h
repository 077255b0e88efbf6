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

    // Frees what the networking code of this library keeps for the whole
    // process, the layer's included. Only for a shared library holding this
    // code that is being unloaded, once none of its objects is left (see
    // FarlinkTransport::ReleaseLayerForUnload).
    void ReleaseNetworkingForUnload();
}
