#pragma once

#include "framework/Client.h"

namespace Farlink
{
    // What FarlinkClient needs from the object that holds it (ClientPlugin):
    // the player controller of the current tick, and word of connects and
    // disconnects for the widgets. Called on the game thread only, from inside
    // FarlinkClient::GameTick, Client::Update and Client::Close.
    class ClientOwner
    {
    public:
        virtual ~ClientOwner() = default;

        // The player controller stored at the start of the current tick; null
        // before the first tick, from a world's end, and while the host
        // passes none (between worlds).
        virtual void* PlayerController() const = 0;

        // The connection is up (first clock sync arrived), before the
        // authentication is queued.
        virtual void OnConnected() = 0;

        // A lookup or connection ended, before the remote characters are removed.
        virtual void OnDisconnected(Brannock::DisconnectReason reason) = 0;
    };
}
