#pragma once

namespace Brannock
{
    // Takes one use of the networking library for the process; the first use
    // starts it. Every Server and Client takes one in its constructor, through
    // its NetworkingEndpoint. Any thread: a use taken while the last one is
    // given back on another thread finds the library started again.
    void InitNetworking();

    // Gives one use back; the last one stops the library, closing whatever is
    // still open. Any thread.
    void ShutdownNetworking();
}
