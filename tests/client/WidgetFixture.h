/*
 * Gives each widget test a simulated world with the widget simulation reset, a character and that
 * character's player controller. SetUp runs the base setup before it uses that setup's game to
 * make the character and controller. Byte and SetByte read and write one byte of any object at an
 * offset, and OnScreen looks a widget up in the game's widget map.
 */
#pragma once

#include "engine/SimulatedEngineFixture.h"
#include "sim/SimulatedWidgets.h"

#include <cstdint>

// A simulated world with the plug-in's widgets installed, a local character and
// its player controller.
struct WidgetFixture : SimulatedEngineFixture
{
    using Kind = Farlink::Sim::SimulatedWidgets::Kind;
    using Names = Farlink::Sim::SimulatedWidgets::Names;

    static constexpr std::size_t kInputFlags = 0x470;
    static constexpr std::size_t kPollByte = 0x490;
    static constexpr std::size_t kCreateByte = 0x491;

    Farlink::Sim::SimulatedWidgets& widgets = Farlink::Sim::SimulatedWidgets::Get();
    void* character = nullptr;
    void* controller = nullptr;

    void SetUp() override
    {
        SimulatedEngineFixture::SetUp();
        widgets.Reset();
        character = game.CreateCharacter({100, 200, 300}, 1, 2);
        controller = game.CreatePlayerController(character);
    }

    std::uint8_t Byte(void* object, std::size_t offset) const
    {
        return Farlink::Sim::SimulatedGame::Field<std::uint8_t>(object, offset);
    }
    void SetByte(void* object, std::size_t offset, std::uint8_t value)
    {
        Farlink::Sim::SimulatedGame::SetField(object, offset, value);
    }
    bool OnScreen(void* widget) const
    {
        auto found = game.State().widgets.find(widget);
        // A widget missing from the map, such as one never created, counts as off screen.
        return found != game.State().widgets.end() && found->second.onScreen;
    }
};
