#include "transport/ReceivedMessageQueues.h"

#include <climits>

namespace FarlinkTransport
{
    ReceivedMessageQueues::~ReceivedMessageQueues()
    {
        Clear();
    }

    void ReceivedMessageQueues::Push(SteamNetworkingMessage_t* message)
    {
        ConnectionQueue& queue = m_connections[message->m_conn];
        ++queue.held.messages;
        queue.held.bytes += static_cast<size_t>(message->m_cbSize);
        auto group = m_groups.find(queue.group);
        if (group != m_groups.end())
            group->second.push_back(message);
        else
            queue.inbox.push_back(message);
    }

    int ReceivedMessageQueues::TakeFromConnection(HSteamNetConnection connection, SteamNetworkingMessage_t** messages,
                                                  int maxMessages)
    {
        auto found = m_connections.find(connection);
        if (found == m_connections.end())
            return 0;
        auto group = m_groups.find(found->second.group);
        if (group == m_groups.end())
            return TakeFrom(found->second.inbox, messages, maxMessages);
        int count = 0;
        ExtractMessagesOf(group->second, connection, maxMessages, [&](SteamNetworkingMessage_t* message) {
            NoteTaken(*message);
            messages[count++] = message;
        });
        return count;
    }

    int ReceivedMessageQueues::TakeFromGroup(HSteamNetPollGroup group, SteamNetworkingMessage_t** messages,
                                             int maxMessages)
    {
        auto found = m_groups.find(group);
        if (found == m_groups.end())
            return -1;
        return TakeFrom(found->second, messages, maxMessages);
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
        for (SteamNetworkingMessage_t* message : found->second)
            m_connections[message->m_conn].inbox.push_back(message);
        for (auto& [handle, queue] : m_connections)
        {
            if (queue.group == group)
                queue.group = 0;
        }
        m_groups.erase(found);
        return true;
    }

    bool ReceivedMessageQueues::SetGroup(HSteamNetConnection connection, HSteamNetPollGroup group)
    {
        auto target = m_groups.find(group);
        if (group != 0 && target == m_groups.end())
            return false;
        ConnectionQueue& queue = m_connections[connection];
        if (queue.group == group)
            return true;
        Inbox own;
        auto current = m_groups.find(queue.group);
        if (current != m_groups.end())
            ExtractMessagesOf(current->second, connection, INT_MAX,
                              [&](SteamNetworkingMessage_t* message) { own.push_back(message); });
        own.insert(own.end(), queue.inbox.begin(), queue.inbox.end());
        queue.inbox.clear();
        queue.group = group;
        Inbox& inbox = target != m_groups.end() ? target->second : queue.inbox;
        inbox.insert(inbox.end(), own.begin(), own.end());
        return true;
    }

    void ReceivedMessageQueues::RemoveConnection(HSteamNetConnection connection)
    {
        auto found = m_connections.find(connection);
        if (found == m_connections.end())
            return;
        for (SteamNetworkingMessage_t* message : found->second.inbox)
            message->Release();
        auto group = m_groups.find(found->second.group);
        if (group != m_groups.end())
            ExtractMessagesOf(group->second, connection, INT_MAX,
                              [](SteamNetworkingMessage_t* message) { message->Release(); });
        m_connections.erase(found);
    }

    void ReceivedMessageQueues::Clear()
    {
        for (auto& [handle, queue] : m_connections)
        {
            for (SteamNetworkingMessage_t* message : queue.inbox)
                message->Release();
        }
        for (auto& [handle, inbox] : m_groups)
        {
            for (SteamNetworkingMessage_t* message : inbox)
                message->Release();
        }
        m_connections.clear();
        m_groups.clear();
    }

    template <class Sink>
    int ReceivedMessageQueues::ExtractMessagesOf(Inbox& inbox, HSteamNetConnection connection, int limit, Sink sink)
    {
        int taken = 0;
        Inbox kept;
        for (SteamNetworkingMessage_t* message : inbox)
        {
            if (message->m_conn == connection && taken < limit)
            {
                sink(message);
                ++taken;
            }
            else
            {
                kept.push_back(message);
            }
        }
        inbox.swap(kept);
        return taken;
    }

    int ReceivedMessageQueues::TakeFrom(Inbox& inbox, SteamNetworkingMessage_t** messages, int maxMessages)
    {
        int count = 0;
        while (count < maxMessages && !inbox.empty())
        {
            NoteTaken(*inbox.front());
            messages[count++] = inbox.front();
            inbox.pop_front();
        }
        return count;
    }

    void ReceivedMessageQueues::NoteTaken(const SteamNetworkingMessage_t& message)
    {
        auto found = m_connections.find(message.m_conn);
        if (found == m_connections.end())
            return;
        --found->second.held.messages;
        found->second.held.bytes -= static_cast<size_t>(message.m_cbSize);
    }
}
