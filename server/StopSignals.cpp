#include "server/StopSignals.h"

#include <cstdlib>
#include <utility>

#include <spdlog/spdlog.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <ctime>
#endif

namespace
{
    void FlushEveryLogger()
    {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    }

#ifdef _WIN32
    StopSignals* g_stopSignals = nullptr;

    BOOL WINAPI OnConsoleControl(DWORD event)
    {
        StopSignals* signals = g_stopSignals;
        if (signals == nullptr)
            return FALSE;
        signals->Deliver(static_cast<int>(event));
        // After these the system ends the process as soon as the handler
        // returns; waiting gives the main thread its grace period to finish
        // the teardown, and the process ends when main returns.
        if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
            Sleep(INFINITE);
        return TRUE;
    }
#else
    sigset_t StopSignalSet()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }
#endif
}

StopSignals::StopSignals()
{
#ifdef _WIN32
    g_stopSignals = this;
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
#else
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_waiter = std::jthread([this](std::stop_token stop) {
        const sigset_t waited = StopSignalSet();
        // Short waits, so that the destructor's stop request is seen.
        const timespec pollInterval{0, 100'000'000};
        while (!stop.stop_requested())
        {
            const int signal = sigtimedwait(&waited, nullptr, &pollInterval);
            if (signal > 0)
                Deliver(signal);
        }
    });
#endif
}

StopSignals::~StopSignals()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
    g_stopSignals = nullptr;
#else
    // The signals stay blocked: one that comes while the process returns is
    // ignored rather than ending it with another status.
    m_waiter.request_stop();
    m_waiter.join();
#endif
}

void StopSignals::SetStop(std::function<void()> stop)
{
    std::lock_guard lock(m_mutex);
    m_stop = std::move(stop);
    if (m_received > 0 && m_stop)
        m_stop();
}

void StopSignals::Deliver(int signal)
{
    std::lock_guard lock(m_mutex);
    if (++m_received == 1)
    {
        spdlog::info("Interrupted: the server stops (interrupt again to end at once)");
        if (m_stop)
            m_stop();
        return;
    }
    spdlog::warn("Interrupted again: the server ends at once");
    FlushEveryLogger();
    std::_Exit(128 + signal);
}
