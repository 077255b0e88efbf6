#pragma once

#include <functional>
#include <mutex>
#include <thread>

// Turns the operator's Ctrl+C into a clean stop: the first SIGINT or SIGTERM
// (on Windows the first console control event) calls the stop function, so the
// server ends as after Stop (loop ended, mods shut down, logs written). A
// second one flushes every logger and ends the process at once, for a server
// that does not get back to its loop (a mod in an endless loop, say).
//
// One per process. On POSIX systems the signals are blocked in the thread that
// builds this object and taken by a thread of its own, so it must be built
// before any other thread starts (threads inherit the blocked set).
class StopSignals
{
public:
    StopSignals();
    // Stops waiting for signals and puts the previous handling back.
    ~StopSignals();

    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The function the first signal calls, on the signal thread; called at
    // once when that signal came before. Empty: a first signal is only noted.
    // Clear it before whatever the function reaches is destroyed.
    void SetStop(std::function<void()> stop);

    // What a signal does: the first calls the stop function, a later one ends
    // the process. Any thread.
    void Deliver(int signal);

private:
    std::mutex m_mutex;
    std::function<void()> m_stop;
    int m_received = 0;
#ifndef _WIN32
    std::jthread m_waiter;
#endif
};
