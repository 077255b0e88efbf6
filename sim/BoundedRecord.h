#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace Farlink::Sim
{
    // The latest Limit entries of a record that a long session would grow
    // without end (engine calls, spawns), oldest first, and how many were ever
    // added: the simulated game's memory stays the game's, whatever a session
    // makes the library do. Reads as a sequence of the entries kept.
    template <class T, std::size_t Limit>
    class BoundedRecord
    {
    public:
        static constexpr std::size_t kLimit = Limit;

        void push_back(T entry)
        {
            if (m_entries.size() == Limit)
                m_entries.pop_front();
            m_entries.push_back(std::move(entry));
            ++m_total;
        }
        void clear()
        {
            m_entries.clear();
            m_total = 0;
        }

        // Entries kept (at most Limit), and entries ever added since the last clear.
        std::size_t size() const { return m_entries.size(); }
        std::uint64_t Total() const { return m_total; }
        bool empty() const { return m_entries.empty(); }

        const T& operator[](std::size_t i) const { return m_entries[i]; }
        const T& front() const { return m_entries.front(); }
        const T& back() const { return m_entries.back(); }
        T& back() { return m_entries.back(); }
        auto begin() const { return m_entries.begin(); }
        auto end() const { return m_entries.end(); }

    private:
        std::deque<T> m_entries;
        std::uint64_t m_total = 0;
    };
}
