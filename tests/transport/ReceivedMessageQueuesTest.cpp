// The received-message queues alone: no sockets, messages made by the test.

#include "transport/ReceivedMessageQueues.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{
    using FarlinkTransport::ReceivedMessageQueues;

    // Messages are numbered by the test; each is `10 * number` bytes long.
    struct Step
    {
        // Each kind either drives messages through the queues (Push and the two Take kinds),
        // changes group membership, or checks what a connection holds. The comment on each value
        // says how that kind reads `handle`, `number` and `limit`.
        enum Kind
        {
            Push,               // message `number` of connection `handle`
            TakeFromConnection, // up to `limit` from connection `handle`
            TakeFromGroup,      // up to `limit` from group `handle`
            AddGroup,           // group `handle`
            RemoveGroup,        // group `handle`
            SetGroup,           // connection `handle` into group `number`
            RemoveConnection,   // connection `handle`
            Held,               // connection `handle` holds `number` messages of `limit` bytes
        };
        Kind kind;
        uint32_t handle;
        // For Push this is the message number; the message is then 10 * number bytes long. For
        // SetGroup it is the target group handle, and 0 moves the connection back to its own
        // inbox. For Held it is the expected message count.
        int number = 0;
        // For both Take kinds this is the most messages to take. For Held it is the expected byte
        // total, which is the sum of 10 * number over the messages still held.
        int limit = 0;
        // Messages taken, in order (Take); -1 for "unknown" (TakeFromGroup).
        std::vector<int> taken{};
        // Result of RemoveGroup and SetGroup.
        bool result = true;
    };

    struct Case
    {
        // Also serves as the generated test name through the lambda given to
        // INSTANTIATE_TEST_SUITE_P, so it must stay a valid, unique test-name identifier.
        std::string name;
        std::vector<Step> steps;
        // Numbers the queues must have released by the end of the steps.
        std::vector<int> releasedDuringSteps{};
    };

    // Lets gtest print a failing parameter by its case name instead of as raw bytes.
    std::ostream& operator<<(std::ostream& out, const Case& c)
    {
        return out << c.name;
    }

    struct TestMessage : SteamNetworkingMessage_t
    {
        // Points at the running test's release counter. The map is declared before the queues in
        // the test body, so it outlives every message, including those released in queues.reset().
        std::map<int, int>* releases;
    };

    // Installed as each message's release function. The static_cast holds because the test pushes
    // only TestMessage objects. Counting per message number makes a second release of the same
    // message show up as a count of 2.
    void ReleaseTestMessage(SteamNetworkingMessage_t* message)
    {
        auto* test = static_cast<TestMessage*>(message);
        ++(*test->releases)[static_cast<int>(test->m_nMessageNumber)];
        delete test;
    }

    class ReceivedMessageQueuesTable : public testing::TestWithParam<Case>
    {
    };

    // Runs the case's steps against fresh queues and checks each Take result and Held figure. It
    // then checks that only the expected messages were released while the steps ran, and that
    // every pushed message has been released exactly once after the queues are destroyed.
    TEST_P(ReceivedMessageQueuesTable, TakesHandsOverAndReleasesInOrder)
    {
        const Case& c = GetParam();
        std::map<int, int> releases;
        std::vector<int> pushed;
        std::vector<int> takenByTest;
        // Held through a unique_ptr so the queues can be destroyed explicitly before the final
        // release check.
        auto queues = std::make_unique<ReceivedMessageQueues>();
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const Step& step = c.steps[i];
            // Tags every failure inside this step with its index in the case's step list.
            SCOPED_TRACE("step " + std::to_string(i));
            switch (step.kind)
            {
            case Step::Push:
            {
                // Ownership passes to the queues on Push. From then on the message is freed only
                // through m_pfnRelease, either by the test after a Take or by the queues.
                auto* message = new TestMessage();
                message->releases = &releases;
                message->m_conn = step.handle;
                message->m_nMessageNumber = step.number;
                // Sizes follow the number, so byte totals can be traced. In the first case,
                // connection kA holds 1, 2 and 4, which gives 10 + 20 + 40 = 70 bytes.
                message->m_cbSize = 10 * step.number;
                message->m_pfnRelease = ReleaseTestMessage;
                queues->Push(message);
                pushed.push_back(step.number);
                break;
            }
            case Step::TakeFromConnection:
            case Step::TakeFromGroup:
            {
                std::vector<SteamNetworkingMessage_t*> out(static_cast<size_t>(step.limit) + 1, nullptr);
                const int count = step.kind == Step::TakeFromConnection
                                      ? queues->TakeFromConnection(step.handle, out.data(), step.limit)
                                      : queues->TakeFromGroup(step.handle, out.data(), step.limit);
                std::vector<int> numbers;
                // A negative return is recorded as itself. An unknown group is therefore matched
                // by `taken` being {-1}.
                if (count < 0)
                    numbers.push_back(count);
                for (int n = 0; n < count; ++n)
                    numbers.push_back(static_cast<int>(out[static_cast<size_t>(n)]->m_nMessageNumber));
                EXPECT_EQ(numbers, step.taken);
                EXPECT_EQ(out[static_cast<size_t>(step.limit)], nullptr) << "wrote past the limit";
                // Each message the test takes is released here and recorded, because those
                // releases count as expected during the steps.
                for (int n = 0; n < count; ++n)
                {
                    takenByTest.push_back(static_cast<int>(out[static_cast<size_t>(n)]->m_nMessageNumber));
                    out[static_cast<size_t>(n)]->Release();
                }
                break;
            }
            case Step::AddGroup:
                queues->AddGroup(step.handle);
                break;
            case Step::RemoveGroup:
                EXPECT_EQ(queues->RemoveGroup(step.handle), step.result);
                break;
            case Step::SetGroup:
                // The group handle travels in `number`. A value of 0 is passed through unchanged.
                EXPECT_EQ(queues->SetGroup(step.handle, static_cast<HSteamNetPollGroup>(step.number)), step.result);
                break;
            case Step::RemoveConnection:
                queues->RemoveConnection(step.handle);
                break;
            case Step::Held:
            {
                // HeldBy reports both the count and the byte total still waiting for that
                // connection, wherever they wait.
                const ReceivedMessageQueues::Held held = queues->HeldBy(step.handle);
                EXPECT_EQ(held.messages, static_cast<size_t>(step.number));
                EXPECT_EQ(held.bytes, static_cast<size_t>(step.limit));
                break;
            }
            }
        }

        // Releases expected by now are everything the test took plus the case's
        // releasedDuringSteps. In the removed-connection case, the test takes 2 and 4 while
        // removals release 1, 3 and 5, so each of 1 through 5 is counted once.
        std::map<int, int> expectedReleases;
        for (int number : takenByTest)
            ++expectedReleases[number];
        for (int number : c.releasedDuringSteps)
            ++expectedReleases[number];
        EXPECT_EQ(releases, expectedReleases) << "released by the queues while the steps ran";

        // The rest goes with the queues, each message exactly once.
        queues.reset();
        // Each case pushes every number only once. After reset, every pushed number must therefore
        // show exactly one release in total, counting the test's Takes.
        std::map<int, int> everyOnce;
        for (int number : pushed)
            ++everyOnce[number];
        EXPECT_EQ(releases, everyOnce);
    }

    // Connection handles. kGroup and kOtherGroup are poll group handles, and SetGroup takes them
    // through `number`.
    constexpr uint32_t kA = 1;
    constexpr uint32_t kB = 2;
    constexpr uint32_t kGroup = 7;
    constexpr uint32_t kOtherGroup = 8;

    // Cases build Steps positionally as kind, handle, number, limit, taken, result. For example,
    // in the turn-taking case, A holds 1 to 4 and B holds 5 and 6. The expected order alternates
    // between connections (1, 5, 2), and after 7 is pushed the expected order is 6, 3, 7, 4.
    INSTANTIATE_TEST_SUITE_P(
        Cases, ReceivedMessageQueuesTable,
        testing::Values(
            Case{"OwnInboxInOrderUpToTheLimit",
                 {{Step::Push, kA, 1},
                  {Step::Push, kA, 2},
                  {Step::Push, kB, 3},
                  {Step::Push, kA, 4},
                  {Step::Held, kA, 3, 70},
                  {Step::TakeFromConnection, kA, 0, 2, {1, 2}},
                  {Step::Held, kA, 1, 40},
                  {Step::TakeFromConnection, kA, 0, 5, {4}},
                  {Step::TakeFromConnection, kA, 0, 5, {}},
                  {Step::Held, kA, 0, 0},
                  {Step::Held, kB, 1, 30}}},
            Case{"GroupInterleavesItsConnectionsInArrivalOrder",
                 {{Step::AddGroup, kGroup},
                  {Step::SetGroup, kA, kGroup},
                  {Step::SetGroup, kB, kGroup},
                  {Step::Push, kA, 1},
                  {Step::Push, kB, 2},
                  {Step::Push, kA, 3},
                  {Step::TakeFromGroup, kGroup, 0, 2, {1, 2}},
                  {Step::Held, kA, 1, 30},
                  {Step::Held, kB, 0, 0},
                  {Step::TakeFromGroup, kGroup, 0, 9, {3}}}},
            Case{"AConnectionWithManyWaitingTakesTurnsWithTheOthers",
                 {{Step::AddGroup, kGroup},
                  {Step::SetGroup, kA, kGroup},
                  {Step::SetGroup, kB, kGroup},
                  {Step::Push, kA, 1},
                  {Step::Push, kA, 2},
                  {Step::Push, kA, 3},
                  {Step::Push, kA, 4},
                  {Step::Push, kB, 5},
                  {Step::Push, kB, 6},
                  {Step::TakeFromGroup, kGroup, 0, 3, {1, 5, 2}},
                  {Step::Push, kB, 7},
                  {Step::TakeFromGroup, kGroup, 0, 9, {6, 3, 7, 4}}}},
            Case{"OneConnectionTakenFromAGroupKeepsTheOthersInOrder",
                 {{Step::AddGroup, kGroup},
                  {Step::SetGroup, kA, kGroup},
                  {Step::SetGroup, kB, kGroup},
                  {Step::Push, kA, 1},
                  {Step::Push, kB, 2},
                  {Step::Push, kA, 3},
                  {Step::Push, kB, 4},
                  {Step::Push, kA, 5},
                  {Step::TakeFromConnection, kA, 0, 2, {1, 3}},
                  {Step::Held, kA, 1, 50},
                  {Step::TakeFromGroup, kGroup, 0, 9, {5, 2, 4}}}},
            Case{"JoiningAGroupBringsWaitingMessagesAheadOfLaterOnes",
                 {{Step::AddGroup, kGroup},
                  {Step::SetGroup, kB, kGroup},
                  {Step::Push, kB, 1},
                  {Step::Push, kA, 2},
                  {Step::Push, kA, 3},
                  {Step::SetGroup, kA, kGroup},
                  {Step::Push, kA, 4},
                  {Step::Held, kA, 3, 90},
                  {Step::TakeFromGroup, kGroup, 0, 9, {1, 2, 3, 4}}}},
            Case{"LeavingAGroupTakesItsMessagesBackToItsOwnInbox",
                 {{Step::AddGroup, kGroup},
                  {Step::SetGroup, kA, kGroup},
                  {Step::SetGroup, kB, kGroup},
                  {Step::Push, kA, 1},
                  {Step::Push, kB, 2},
                  {Step::Push, kA, 3},
                  {Step::SetGroup, kA, 0},
                  {Step::Push, kA, 4},
                  {Step::TakeFromGroup, kGroup, 0, 9, {2}},
                  {Step::TakeFromConnection, kA, 0, 9, {1, 3, 4}}}},
            Case{"MovingBetweenGroupsTakesTheMessagesAlong",
                 {{Step::AddGroup, kGroup},
                  {Step::AddGroup, kOtherGroup},
                  {Step::SetGroup, kA, kGroup},
                  {Step::Push, kA, 1},
                  {Step::SetGroup, kA, kOtherGroup},
                  {Step::Push, kA, 2},
                  {Step::SetGroup, kA, kOtherGroup},
                  {Step::TakeFromGroup, kGroup, 0, 9, {}},
                  {Step::TakeFromGroup, kOtherGroup, 0, 9, {1, 2}}}},
            Case{"ARemovedGroupHandsItsMessagesBackToTheirConnections",
                 {{Step::AddGroup, kGroup},
                  {Step::SetGroup, kA, kGroup},
                  {Step::SetGroup, kB, kGroup},
                  {Step::Push, kA, 1},
                  {Step::Push, kB, 2},
                  {Step::Push, kA, 3},
                  {Step::RemoveGroup, kGroup},
                  {Step::Push, kA, 4},
                  {Step::TakeFromGroup, kGroup, 0, 9, {-1}},
                  {Step::TakeFromConnection, kB, 0, 9, {2}},
                  {Step::TakeFromConnection, kA, 0, 9, {1, 3, 4}},
                  {Step::SetGroup, kA, kGroup, 0, {}, false},
                  {Step::RemoveGroup, kGroup, 0, 0, {}, false}}},
            Case{"ARemovedConnectionsMessagesAreReleasedWhereverTheyWait",
                 {{Step::AddGroup, kGroup},
                  {Step::Push, kA, 1},
                  {Step::SetGroup, kA, kGroup},
                  {Step::SetGroup, kB, kGroup},
                  {Step::Push, kB, 2},
                  {Step::Push, kA, 3},
                  {Step::Push, kB, 4},
                  {Step::RemoveConnection, kA},
                  {Step::Held, kA, 0, 0},
                  {Step::TakeFromGroup, kGroup, 0, 9, {2, 4}},
                  {Step::TakeFromConnection, kA, 0, 9, {}},
                  {Step::Push, kB, 5},
                  {Step::RemoveConnection, kB}},
                 {1, 3, 5}},
            Case{"UnknownGroupsAreRefusedAndChangeNothing",
                 {{Step::Push, kA, 1},
                  {Step::TakeFromGroup, kGroup, 0, 9, {-1}},
                  {Step::SetGroup, kA, kGroup, 0, {}, false},
                  {Step::RemoveGroup, kGroup, 0, 0, {}, false},
                  {Step::SetGroup, kA, 0},
                  {Step::TakeFromConnection, kA, 0, 9, {1}}}},
            Case{"WhatIsLeftGoesWithTheQueues",
                 {{Step::AddGroup, kGroup},
                  {Step::SetGroup, kA, kGroup},
                  {Step::Push, kA, 1},
                  {Step::Push, kB, 2},
                  {Step::Push, kA, 3}}}),
        [](const testing::TestParamInfo<Case>& info) { return info.param.name; });
}
