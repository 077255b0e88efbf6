#pragma once

// Runs our code and its baselines in turns inside one benchmark, so that one
// run gives ratios that the machine's load affects alike. Each candidate runs
// a batch of operations per turn; its time is the CPU time of the whole
// process over the batch (every thread, though these candidates use one).

#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace Bench
{
    inline double ProcessCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    }

    struct Candidate
    {
        std::string name;
        // Runs `operations` operations.
        std::function<void(size_t operations)> run;
    };

    // Counters: "<name>_ns", nanoseconds per operation for every candidate
    // (or "<name>_GBps" when an operation moves `bytesPerOperation` bytes),
    // and "<first>/<name>", the first candidate's time over each other's
    // (below 1: the first is faster).
    inline void CompareInTurns(benchmark::State& state, size_t operationsPerTurn, const std::vector<Candidate>& candidates,
                               double bytesPerOperation = 0)
    {
        std::vector<double> totalNs(candidates.size(), 0.0);
        for (auto _ : state)
        {
            for (size_t i = 0; i < candidates.size(); ++i)
            {
                const double start = ProcessCpuNs();
                candidates[i].run(operationsPerTurn);
                totalNs[i] += ProcessCpuNs() - start;
            }
        }
        const double operations = static_cast<double>(state.iterations()) * static_cast<double>(operationsPerTurn);
        for (size_t i = 0; i < candidates.size(); ++i)
        {
            if (bytesPerOperation > 0)
                state.counters[candidates[i].name + "_GBps"] = bytesPerOperation * operations / totalNs[i];
            else
                state.counters[candidates[i].name + "_ns"] = totalNs[i] / operations;
            if (i != 0)
                state.counters[candidates[0].name + "/" + candidates[i].name] = totalNs[0] / totalNs[i];
        }
    }
}
