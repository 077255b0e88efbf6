// The records of received messages, kept for reuse.

#pragma once

#include "transport/NetworkingSockets.h"

#include <enet/enet.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace FarlinkTransport::Enet
{
    class MessagePool;

    // A received message of the library: it keeps its ENet packet as the
    // storage of its bytes.
    struct PooledMessage : SteamNetworkingMessage_t
    {
        ENetPacket* packet;
        PooledMessage* next;
        // The pool it goes back to; null for a record made while the library
        // was not running, which is simply freed.
        MessagePool* pool;
    };

    // Records handed back are kept (up to kKeptRecords) and handed out again,
    // so that a steady flow of messages takes nothing from the heap. Counted
    // by its owner (the running library) and by every record out of it, so
    // that it lives as long as the last of them. Any thread; its lock is its
    // own, so it may be used with or without the library's lock held.
    class MessagePool
    {
    public:
        static constexpr size_t kKeptRecords = 4096;

        // A pool with one use, the caller's.
        static MessagePool* Create();
        // Gives the caller's use back.
        void Release();

        // A record with every field zero but `pool`; null when no memory is
        // left. `pool` null: an unpooled record.
        static PooledMessage* Take(MessagePool* pool);
        // Back to its pool, or freed.
        static void Give(PooledMessage* message);

    private:
        MessagePool() = default;
        ~MessagePool();
        void DropUse();

        std::mutex m_mutex;
        PooledMessage* m_free = nullptr;
        size_t m_kept = 0;
        std::atomic<size_t> m_uses{1};
    };
}
