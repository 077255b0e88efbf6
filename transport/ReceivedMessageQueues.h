// The messages received and not yet taken by the application.

#pragma once

#include "transport/NetworkingSockets.h"

#include <cstddef>
#include <deque>
#include <unordered_map>

namespace FarlinkTransport
{
    // Each connection's own inbox, in arrival order, and each poll group's
    // turn of the connections in it that have messages waiting: a group hands
    // out one message of each such connection in turn, so that however much
    // one connection has waiting, another's next message is at most one turn
    // away. Counts what each connection has waiting. Pure data: no sockets,
    // no lock (the caller's lock guards it). Owns every message it holds and
    // releases those it drops; a message taken out belongs to the taker.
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
        // first, whether it is in a group or not. Returns how many it wrote to
        // `messages`.
        int TakeFromConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages, int maxMessages);
        // Takes up to `maxMessages` of the group's messages, one of each
        // waiting connection in turn, each connection's oldest first; -1 for
        // a group it does not know.
        int TakeFromGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages, int maxMessages);

        // What the connection has waiting.
        Held HeldBy(HSteamNetConnection connection) const;

        void AddGroup(HSteamNetPollGroup group);
        // Leaves the group's connections in no group, their messages kept;
        // false for a group it does not know.
        bool RemoveGroup(HSteamNetPollGroup group);
        // Puts the connection in the group (0: in none), its waiting messages
        // along; false for a group it does not know.
        bool SetGroup(HSteamNetConnection connection, HSteamNetPollGroup group);

        // Releases the connection's waiting messages and forgets it.
        void RemoveConnection(HSteamNetConnection connection);
        // Releases every message and forgets every connection and group.
        void Clear();

    private:
        struct ConnectionQueue
        {
            std::deque<SteamNetworkingMessage_t*> inbox;
            HSteamNetPollGroup group = 0;
            // Whether it is in its group's turn.
            bool inTurn = false;
            Held held;
        };
        // The group's connections with messages waiting, each once.
        using Turn = std::deque<HSteamNetConnection>;

        SteamNetworkingMessage_t* TakeOldest(ConnectionQueue& queue);
        void JoinTurn(HSteamNetConnection connection, ConnectionQueue& queue);
        void LeaveTurn(HSteamNetConnection connection, ConnectionQueue& queue);

        std::unordered_map<HSteamNetConnection, ConnectionQueue> m_connections;
        std::unordered_map<HSteamNetPollGroup, Turn> m_groups;
    };
}
