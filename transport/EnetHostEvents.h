// Taking the events of one ENet host in bounded batches.

#pragma once

#include <enet/enet.h>

namespace FarlinkTransport::Enet
{
    // Services the host once (sends what it has queued, takes in every waiting
    // datagram) and hands the events that yields to `handle`, at most `limit`
    // of them; the rest stay in ENet's queue for the next call. An event is
    // taken off ENet's queue only when it is handed on: a received packet
    // taken and not handed on would be lost, and never freed.
    template <class Handle>
    int HandleHostEvents(ENetHost* host, int limit, Handle&& handle)
    {
        ENetEvent event;
        int handled = 0;
        for (int got = enet_host_service(host, &event, 0); got > 0 && handled < limit;
             got = handled < limit ? enet_host_check_events(host, &event) : 0)
        {
            handle(event);
            ++handled;
        }
        return handled;
    }
}
