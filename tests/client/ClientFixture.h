#pragma once

// A FarlinkClient in a fresh simulated game: its owner stands in for the
// plug-in owner object, a driven clock stands in for the steady clock, and
// each tick runs GameTick then Client::Update as the plug-in does.

#include "client/ClientOwner.h"
#include "client/FarlinkClient.h"
#include "engine/SimulatedEngineFixture.h"
#include "framework/Buffer.h"
#include "framework/TimeSource.h"
#include "support/ManualTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

namespace ClientTesting
{
    using namespace std::chrono_literals;

    class TestOwner final : public Farlink::ClientOwner
    {
    public:
        void* PlayerController() const override { return controller; }
        void OnConnected() override { ++connects; }
        void OnDisconnected(Brannock::DisconnectReason reason) override { disconnects.push_back(reason); }

        void* controller = nullptr;
        int connects = 0;
        std::vector<Brannock::DisconnectReason> disconnects;
    };

    struct ClientFixture : SimulatedEngineFixture
    {
        TestOwner owner;
        // Steady time that moves only when the test says so.
        Brannock::Testing::ManualTime time{Brannock::TimeSource::Steady().NowNs()};
        std::unique_ptr<Farlink::FarlinkClient> client;
        // The local character, a player character, controlled by `controller`.
        void* character = nullptr;
        void* controller = nullptr;

        void SetUp() override
        {
            SimulatedEngineFixture::SetUp();
            character = game.CreateCharacter({1234, -567, 89}, 1, 2);
            controller = game.CreatePlayerController(character);
            owner.controller = controller;
            client = std::make_unique<Farlink::FarlinkClient>(&owner, time);
        }

        void TearDown() override
        {
            client.reset();
            SimulatedEngineFixture::TearDown();
        }

        void SetPawn(void* pawn) { Farlink::Sim::SimulatedGame::SetField(controller, 0x288, pawn); }

        // One host tick.
        void Tick()
        {
            client->GameTick(owner.controller);
            client->Update();
        }

        bool TickUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (!done())
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                Tick();
                std::this_thread::sleep_for(1ms);
            }
            return true;
        }

        void TickFor(std::chrono::milliseconds duration)
        {
            TickUntil([] { return false; }, duration);
        }

        // Hands the message to the client as if it had arrived in an update
        // of its own.
        void Receive(const Brannock::ServerMessage& message)
        {
            ReceiveInOneUpdate({&message});
        }

        // Hands the messages to the client as if they had arrived in one
        // update: each to OnMessage, then the end of the update.
        void ReceiveInOneUpdate(std::initializer_list<const Brannock::ServerMessage*> messages)
        {
            for (const Brannock::ServerMessage* message : messages)
            {
                Brannock::Buffer buffer;
                Brannock::Buffer::Writer writer(buffer);
                message->Serialize(writer);
                client->OnMessage(buffer.GetData(), static_cast<uint32_t>(writer.GetBytePosition()));
            }
            client->OnUpdate();
        }
    };
}
