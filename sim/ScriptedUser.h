#pragma once

#include "sim/HostServices.h"
#include "sim/SimulatedWidgets.h"

#include <functional>
#include <string>

namespace Farlink::Sim
{
    // The person at the keyboard: joins a server through the connect widget,
    // stays a while, leaves through the menu, closes the disconnected widget
    // and, when asked to, joins again. Acts only on what the screen shows,
    // once per tick, before the plug-in's tick.
    class ScriptedUser
    {
    public:
        struct Plan
        {
            std::string address;
            double joinAt = 0.5;
            // Seconds to stay once connected; negative: never leave.
            double stay = -1;
            // Seconds between leaving and joining again; negative: never.
            double rejoinAfter = -1;
        };

        // What the user saw happen, for the trace.
        using Report = std::function<void(const std::string& event)>;

        ScriptedUser(HostServices& keyboard, SimulatedWidgets& widgets, Plan plan, Report report);

        void Act(double seconds);

        int Joins() const { return m_joins; }
        int Leaves() const { return m_leaves; }

    private:
        enum class Step
        {
            Idle,
            WaitConnectWidget,
            WaitConnected,
            Connected,
            WaitMenu,
            WaitDisconnected,
            Left,
        };

        void PressRightControl();
        void Enter(Step step, double seconds);
        bool HandleDisconnected(double seconds);

        HostServices& m_keyboard;
        SimulatedWidgets& m_widgets;
        Plan m_plan;
        Report m_report;
        Step m_step = Step::Idle;
        double m_since = 0;
        void* m_seenDisconnected = nullptr;
        double m_readingSince = 0;
        int m_joins = 0;
        int m_leaves = 0;
    };
}
