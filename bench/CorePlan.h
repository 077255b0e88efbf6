#pragma once

// Cores for one measured round: each server process gets one of its own and
// the benchmark's process (the clients) keeps the rest, when the machine has
// enough. A server that shares a core with another, or is moved between
// cores, pays for it in wake-ups its baseline may not pay in the same round;
// pinned, the ratio of the two holds still from run to run. On a virtual
// machine one core may be slower than another for a while (its host is
// busier), so the servers take the cores in turn from round to round, and
// each median mixes them.
// FARLINK_BENCH_NO_PIN=1 measures unpinned.

#include <sched.h>

#include <cstdlib>
#include <vector>

namespace Bench
{
    class CorePlan
    {
    public:
        // Cores the benchmark's process keeps at the least: its clients, and
        // the networking layer's thread when its clients use it.
        static constexpr size_t kClientCores = 2;

        // The cores of round `round` for `servers` servers.
        CorePlan(int servers, int round) : m_round(round)
        {
            if (sched_getaffinity(0, sizeof(m_original), &m_original) != 0 || NotWanted())
                return;
            std::vector<int> allowed;
            for (int core = 0; core < CPU_SETSIZE; ++core)
            {
                if (CPU_ISSET(core, &m_original))
                    allowed.push_back(core);
            }
            if (servers <= 0 || allowed.size() < static_cast<size_t>(servers) + kClientCores)
                return;
            // The last cores to the servers, the first ones to the clients.
            m_serverCores.assign(allowed.end() - servers, allowed.end());
            m_clientCores.assign(allowed.begin(), allowed.end() - servers);
        }

        ~CorePlan()
        {
            if (m_clientsPinned)
                sched_setaffinity(0, sizeof(m_original), &m_original);
        }

        CorePlan(const CorePlan&) = delete;
        CorePlan& operator=(const CorePlan&) = delete;

        bool Pinned() const { return !m_serverCores.empty(); }

        // The core of server `index`, or -1 when nothing is pinned.
        int ServerCore(int index) const
        {
            if (!Pinned())
                return -1;
            return m_serverCores[static_cast<size_t>(index + m_round) % m_serverCores.size()];
        }

        // Keeps the calling thread, and the threads it starts afterwards, off
        // the servers' cores. Call after the server processes are forked.
        void PinClients()
        {
            if (!Pinned())
                return;
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int core : m_clientCores)
                CPU_SET(core, &set);
            m_clientsPinned = sched_setaffinity(0, sizeof(set), &set) == 0;
        }

        // In a server process, before it starts any thread.
        static void PinThisProcess(int core)
        {
            if (core < 0)
                return;
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            sched_setaffinity(0, sizeof(set), &set);
        }

    private:
        static bool NotWanted()
        {
            const char* value = std::getenv("FARLINK_BENCH_NO_PIN");
            return value != nullptr && value[0] != '\0' && value[0] != '0';
        }

        int m_round = 0;
        cpu_set_t m_original{};
        std::vector<int> m_serverCores;
        std::vector<int> m_clientCores;
        bool m_clientsPinned = false;
    };
}
