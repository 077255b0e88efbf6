/*
 * Keeps received messages per connection and hands them out round-robin per poll group. Push
 * appends to the connection's inbox, adds to its held counts and puts the connection at the back
 * of its group's turn. TakeFromGroup takes one message from the front connection and sends that
 * connection back while it still has messages. TakeFromConnection drains an inbox directly and
 * leaves any turn entry for TakeFromGroup to drop later.
 */
#include "transport/ReceivedMessageQueues.h"

#include <algorithm>

namespace FarlinkTransport
{
    ReceivedMessageQueues::~ReceivedMessageQueues()
    {
        Clear();
    }

    void ReceivedMessageQueues::Push(SteamNetworkingMessage_t* message)
    {
        const HSteamNetConnection connection = message->m_conn;
        // operator[] creates an empty queue in group 0 for a connection not seen before, so a
        // message can arrive before SetGroup is called.
        ConnectionQueue& queue = m_connections[connection];
        ++queue.held.messages;
        queue.held.bytes += static_cast<size_t>(message->m_cbSize);
        queue.inbox.push_back(message);
        // Runs after the push, since JoinTurn skips an empty inbox.
        JoinTurn(connection, queue);
    }

    int ReceivedMessageQueues::TakeFromConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages,
                                                  int maxMessages)
    {
        auto found = m_connections.find(connection);
        if (found == m_connections.end())
            return 0;
        int count = 0;
        while (count < maxMessages && !found->second.inbox.empty())
            messages[count++] = TakeOldest(found->second);
        // An empty inbox leaves the turn when the group comes to it.
        return count;
    }

    int ReceivedMessageQueues::TakeFromGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages,
                                             int maxMessages)
    {
        auto found = m_groups.find(group);
        if (found == m_groups.end())
            return -1;
        Turn& turn = found->second;
        int count = 0;
        while (count < maxMessages && !turn.empty())
        {
            const HSteamNetConnection connection = turn.front();
            turn.pop_front();
            ConnectionQueue& queue = m_connections[connection];
            // Clearing inTurn first lets JoinTurn put the connection back at the end. Example:
            // with turn [A, B], A holding 3 and B 1, and maxMessages 4, A1 leaves [B, A], and B1
            // leaves [A] because B is now empty. A2 and A3 then empty the turn, and count is 4.
            queue.inTurn = false;
            if (queue.inbox.empty())
                continue;
            messages[count++] = TakeOldest(queue);
            JoinTurn(connection, queue);
        }
        return count;
    }

    ReceivedMessageQueues::Held ReceivedMessageQueues::HeldBy(HSteamNetConnection connection) const
    {
        auto found = m_connections.find(connection);
        return found == m_connections.end() ? Held{} : found->second.held;
    }

    void ReceivedMessageQueues::AddGroup(HSteamNetPollGroup group)
    {
        m_groups.try_emplace(group);
    }

    bool ReceivedMessageQueues::RemoveGroup(HSteamNetPollGroup group)
    {
        auto found = m_groups.find(group);
        if (found == m_groups.end())
            return false;
        for (auto& [handle, queue] : m_connections)
        {
            if (queue.group != group)
                continue;
            // The turn itself goes with the group below; resetting inTurn lets a later SetGroup
            // join the connection to a new turn.
            queue.group = 0;
            queue.inTurn = false;
        }
        m_groups.erase(found);
        return true;
    }

    bool ReceivedMessageQueues::SetGroup(HSteamNetConnection connection, HSteamNetPollGroup group)
    {
        if (group != 0 && m_groups.find(group) == m_groups.end())
            return false;
        ConnectionQueue& queue = m_connections[connection];
        if (queue.group == group)
            return true;
        // Must run before the group changes, since LeaveTurn looks up the turn by queue.group.
        LeaveTurn(connection, queue);
        queue.group = group;
        JoinTurn(connection, queue);
        return true;
    }

    void ReceivedMessageQueues::RemoveConnection(HSteamNetConnection connection)
    {
        auto found = m_connections.find(connection);
        if (found == m_connections.end())
            return;
        for (SteamNetworkingMessage_t* message : found->second.inbox)
            message->Release();
        // Runs before the erase, which would leave found dangling.
        LeaveTurn(connection, found->second);
        m_connections.erase(found);
    }

    void ReceivedMessageQueues::Clear()
    {
        for (auto& [handle, queue] : m_connections)
        {
            for (SteamNetworkingMessage_t* message : queue.inbox)
                message->Release();
        }
        m_connections.clear();
        m_groups.clear();
    }

    SteamNetworkingMessage_t* ReceivedMessageQueues::TakeOldest(ConnectionQueue& queue)
    {
        SteamNetworkingMessage_t* message = queue.inbox.front();
        queue.inbox.pop_front();
        --queue.held.messages;
        // Subtracts the same m_cbSize that Push added, so the counts return to zero when the inbox
        // empties.
        queue.held.bytes -= static_cast<size_t>(message->m_cbSize);
        return message;
    }

    void ReceivedMessageQueues::JoinTurn(HSteamNetConnection connection, ConnectionQueue& queue)
    {
        // The flag keeps each connection at most once in a turn. A connection whose group is not
        // in m_groups joins no turn and is reached only through TakeFromConnection.
        if (queue.inTurn || queue.inbox.empty())
            return;
        auto group = m_groups.find(queue.group);
        if (group == m_groups.end())
            return;
        group->second.push_back(connection);
        queue.inTurn = true;
    }

    void ReceivedMessageQueues::LeaveTurn(HSteamNetConnection connection, ConnectionQueue& queue)
    {
        if (!queue.inTurn)
            return;
        queue.inTurn = false;
        auto group = m_groups.find(queue.group);
        if (group != m_groups.end())
            std::erase(group->second, connection);
    }
}
