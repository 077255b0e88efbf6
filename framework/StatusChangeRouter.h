#pragma once

#include "transport/NetworkingSockets.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Brannock
{
    // The library hands every status change of the process to whichever object
    // happens to run RunCallbacks. A change that reaches an object which does
    // not own it is parked here for its owner, which takes it in its own next
    // update, on its own thread; nothing is lost and no object acts on another's
    // connection. Owners are keyed by a handle (a listen socket, a connection);
    // key 0 owns nothing. Every operation may be called from any thread.
    template <class Owner>
    class StatusChangeRouter
    {
    public:
        using Change = SteamNetConnectionStatusChangedCallback_t;

        // The router of all Owners; never destroyed, since owners may outlive
        // ordinary statics at process exit.
        static StatusChangeRouter& Get()
        {
            static auto* router = new StatusChangeRouter();
            return *router;
        }

        void Add(Owner* owner)
        {
            std::lock_guard lock(m_mutex);
            m_entries.push_back(Entry{owner, 0, {}});
        }

        // Forgets the owner and whatever was parked for it.
        void Remove(Owner* owner)
        {
            std::lock_guard lock(m_mutex);
            m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                           [owner](const Entry& entry) { return entry.owner == owner; }),
                            m_entries.end());
        }

        // The handle whose changes belong to `owner` from now on; changes parked
        // under its previous key are dropped.
        void SetKey(Owner* owner, uint32_t key)
        {
            std::lock_guard lock(m_mutex);
            for (Entry& entry : m_entries)
            {
                if (entry.owner == owner && entry.key != key)
                {
                    entry.key = key;
                    entry.parked.clear();
                }
            }
        }

        // Parks `change` for the owner of `key`; false when no owner has it.
        bool Park(uint32_t key, const Change& change)
        {
            if (key == 0)
                return false;
            std::lock_guard lock(m_mutex);
            for (Entry& entry : m_entries)
            {
                if (entry.key == key)
                {
                    entry.parked.push_back(change);
                    return true;
                }
            }
            return false;
        }

        // The changes parked for `owner`, oldest first.
        std::vector<Change> TakeParked(Owner* owner)
        {
            std::vector<Change> taken;
            std::lock_guard lock(m_mutex);
            for (Entry& entry : m_entries)
            {
                if (entry.owner == owner)
                    taken.swap(entry.parked);
            }
            return taken;
        }

    private:
        struct Entry
        {
            Owner* owner;
            uint32_t key;
            std::vector<Change> parked;
        };

        std::mutex m_mutex;
        std::vector<Entry> m_entries;
    };
}
