/*
 * Plays a user who joins, stays and leaves through the keyboard and on-screen widgets, one step
 * per Act call given the current time in seconds. Each Act first watches for a disconnected
 * widget, then advances a small state machine. The current step and its entry time (m_since) drive
 * the waits and retries. Every action is reported as a line of text, and joins and requested
 * leaves are counted.
 */
#include "sim/ScriptedUser.h"

namespace Farlink::Sim
{
    namespace
    {
        constexpr int kRightControl = 0xA3;
        // Before giving up on a widget that should have appeared and pressing again.
        constexpr double kRetrySeconds = 2.0;
        // How long the user reads the disconnected widget before closing it.
        constexpr double kReadSeconds = 0.3;
        using Kind = SimulatedWidgets::Kind;
    }

    ScriptedUser::ScriptedUser(HostServices& keyboard, SimulatedWidgets& widgets, Plan plan, Report report)
        : m_keyboard(keyboard), m_widgets(widgets), m_plan(std::move(plan)), m_report(std::move(report))
    {
    }

    void ScriptedUser::PressRightControl()
    {
        m_keyboard.TapKey(kRightControl);
    }

    void ScriptedUser::Enter(Step step, double seconds)
    {
        m_step = step;
        // m_since starts every timeout measured in a step, so re-entering the same step restarts
        // its clock.
        m_since = seconds;
    }

    // A disconnected widget that appeared since the last look: report its
    // reason, close it after a moment. True while one is being read.
    bool ScriptedUser::HandleDisconnected(double seconds)
    {
        void* shown = m_widgets.Shown(Kind::Disconnected);
        if (shown == nullptr)
            return false;
        // Widgets are told apart by pointer, so only a widget object not seen before is reported.
        // That same widget is then read for kReadSeconds before Close is pressed.
        if (shown != m_seenDisconnected)
        {
            m_seenDisconnected = shown;
            m_report("disconnected-widget reason " + std::to_string(m_widgets.Reason(shown)));
            m_readingSince = seconds;
            return true;
        }
        if (seconds - m_readingSince >= kReadSeconds)
        {
            m_widgets.PressClose(Kind::Disconnected);
            m_report("user closes disconnected-widget");
        }
        return true;
    }

    void ScriptedUser::Act(double seconds)
    {
        const bool readingDisconnected = HandleDisconnected(seconds);
        switch (m_step)
        {
        case Step::Idle:
            // An empty address keeps the user idle for good.
            if (seconds >= m_plan.joinAt && !m_plan.address.empty())
            {
                PressRightControl();
                m_report("user presses right-ctrl to join");
                Enter(Step::WaitConnectWidget, seconds);
            }
            break;
        case Step::WaitConnectWidget:
            if (m_widgets.Shown(Kind::Connect) != nullptr)
            {
                std::u16string address(m_plan.address.begin(), m_plan.address.end());
                m_widgets.TypeAndConfirm(address);
                m_report("user types " + m_plan.address + " and confirms");
                // Counts confirmed attempts, whether or not they connect.
                ++m_joins;
                Enter(Step::WaitConnected, seconds);
            }
            else if (seconds - m_since >= kRetrySeconds)
            {
                PressRightControl();
                m_report("user presses right-ctrl again");
                Enter(Step::WaitConnectWidget, seconds);
            }
            break;
        case Step::WaitConnected:
            if (m_widgets.Shown(Kind::Status) != nullptr)
            {
                m_report("status-widget shown");
                Enter(Step::Connected, seconds);
            }
            else if (readingDisconnected && m_widgets.Shown(Kind::Connect) == nullptr)
            {
                // The attempt failed; try again once the widget is read.
                Enter(Step::Left, seconds);
            }
            break;
        // A negative stay means the user never leaves on their own. Losing the status widget still
        // moves the user to Left.
        case Step::Connected:
            if (m_widgets.Shown(Kind::Status) == nullptr)
            {
                m_report("status-widget gone");
                Enter(Step::Left, seconds);
            }
            else if (m_plan.stay >= 0 && seconds - m_since >= m_plan.stay)
            {
                PressRightControl();
                m_report("user presses right-ctrl for the menu");
                Enter(Step::WaitMenu, seconds);
            }
            break;
        case Step::WaitMenu:
            if (m_widgets.Shown(Kind::Menu) != nullptr)
            {
                m_widgets.PressDisconnect();
                m_report("user presses disconnect");
                Enter(Step::WaitDisconnected, seconds);
            }
            else if (seconds - m_since >= kRetrySeconds)
            {
                // Backdating the entry by stay makes the stay already elapsed, so the next Act
                // presses right-ctrl again at once. Example: stay 5 at 20 s stores 15, and at 20.1
                // s, 5.1 ≥ 5.
                Enter(Step::Connected, seconds - m_plan.stay);
            }
            break;
        case Step::WaitDisconnected:
            if (m_widgets.Shown(Kind::Status) == nullptr)
            {
                // Only leaves the user asked for are counted; a status widget lost while Connected
                // goes to Left uncounted.
                ++m_leaves;
                Enter(Step::Left, seconds);
            }
            break;
        case Step::Left:
            // Rejoining waits for rejoinAfter, counted from entering Left, and for any
            // disconnected widget to be read. A negative rejoinAfter never rejoins.
            if (!readingDisconnected && m_plan.rejoinAfter >= 0 && seconds - m_since >= m_plan.rejoinAfter)
            {
                PressRightControl();
                m_report("user presses right-ctrl to join again");
                Enter(Step::WaitConnectWidget, seconds);
            }
            break;
        }
    }
}
