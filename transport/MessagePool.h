// The records of messages on their way, received or to send, kept for reuse.

#pragma once

#include "transport/NetworkingSockets.h"

#include <enet/enet.h>

#include <cstddef>
#include <mutex>

namespace FarlinkTransport::Enet
{
    // A message record of the library: a received message keeps its ENet
    // packet as the storage of its bytes; a message to send keeps the packet
    // that carries it while ENet holds it.
    struct PooledMessage : SteamNetworkingMessage_t
    {
        ENetPacket* packet;
        PooledMessage* next;
    };

    // Records handed back are kept (up to kKeptRecords) and handed out again,
    // so that a steady flow of messages takes nothing from the heap. Any
    // thread; its lock is its own, so it may be used with or without the
    // library's lock held.
    class MessagePool
    {
    public:
        static constexpr size_t kKeptRecords = 4096;

        // A record with every field zero; null when no memory is left.
        PooledMessage* Take();
        void Give(PooledMessage* message);

        // The process's one pool, never destroyed: messages may be released
        // at process exit, after ordinary statics are gone.
        static MessagePool& Shared();
        // Frees the shared pool and the records it keeps
        // (FarlinkTransport::ReleaseLayerForUnload).
        static void ReleaseShared();

    private:
        std::mutex m_mutex;
        PooledMessage* m_free = nullptr;
        size_t m_kept = 0;
    };
}
