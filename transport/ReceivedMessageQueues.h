// The messages received and not yet taken by the application.

#pragma once

#include "transport/NetworkingSockets.h"

#include <cstddef>
#include <deque>
#include <unordered_map>

namespace FarlinkTransport
{
    // Each connection's own inbox and each poll group's shared one: while a
    // connection is in a group, its messages wait in the group's inbox, in
    // arrival order among those of the group's other connections. Counts what
    // each connection has waiting. Pure data: no sockets, no lock (the
    // caller's lock guards it). Owns every message it holds and releases those
    // it drops; a message taken out belongs to the taker.
    class ReceivedMessageQueues
    {
    public:
        struct Held
        {
            size_t messages = 0;
            size_t bytes = 0;
        };

        ReceivedMessageQueues() = default;
        ReceivedMessageQueues(const ReceivedMessageQueues&) = delete;
        ReceivedMessageQueues& operator=(const ReceivedMessageQueues&) = delete;
        ~ReceivedMessageQueues();

        // Queues a message of the connection `message->m_conn`, last.
        void Push(SteamNetworkingMessage_t* message);

        // Takes up to `maxMessages` of the connection's messages, oldest
        // first, from its group's inbox while it is in one; the others keep
        // their order. Returns how many it wrote to `messages`.
        int TakeFromConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages, int maxMessages);
        // Takes up to `maxMessages` of the group's messages, oldest first;
        // -1 for a group it does not know.
        int TakeFromGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages, int maxMessages);

        // What the connection has waiting.
        Held HeldBy(HSteamNetConnection connection) const;

        void AddGroup(HSteamNetPollGroup group);
        // Hands the group's messages back to their connections' own inboxes,
        // in order, and leaves its connections in no group; false for a
        // group it does not know.
        bool RemoveGroup(HSteamNetPollGroup group);
        // Puts the connection in the group (0: in none), its waiting messages
        // along, ahead of those that come later; false for a group it does not
        // know.
        bool SetGroup(HSteamNetConnection connection, HSteamNetPollGroup group);

        // Releases the connection's waiting messages and forgets it.
        void RemoveConnection(HSteamNetConnection connection);
        // Releases every message and forgets every connection and group.
        void Clear();

    private:
        using Inbox = std::deque<SteamNetworkingMessage_t*>;

        struct ConnectionQueue
        {
            // Its messages while it is in no group.
            Inbox inbox;
            HSteamNetPollGroup group = 0;
            Held held;
        };

        // Takes up to `limit` messages of one connection out of a shared inbox,
        // oldest first, handing each to `sink`; the others keep their order.
        template <class Sink>
        static int ExtractMessagesOf(Inbox& inbox, HSteamNetConnection connection, int limit, Sink sink);
        int TakeFrom(Inbox& inbox, SteamNetworkingMessage_t** messages, int maxMessages);
        void NoteTaken(const SteamNetworkingMessage_t& message);

        std::unordered_map<HSteamNetConnection, ConnectionQueue> m_connections;
        std::unordered_map<HSteamNetPollGroup, Inbox> m_groups;
    };
}
