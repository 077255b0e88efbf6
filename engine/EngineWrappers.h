#pragma once

#include "engine/EngineTypes.h"

#include <array>
#include <cstdint>

// Every engine function the client calls, each through one EngineCall with
// its record laid out as the engine expects. Host game thread only. No
// wrapper reports a failure: when its function, class, default object or
// target is missing no call is made and it hands back zero results (null,
// false, 0, empty strings and arrays) with in/out arguments unchanged.
// Strings and arrays handed back are new engine-allocated copies the caller
// owns and releases.
namespace Farlink
{
    // Class accessors: the class object, looked up once per process (null
    // when the host does not know it).
    void* PlayerCharacterClass();
    void* CharacterLibraryClass();
    void* GearLibraryClass();
    void* TimeLibraryClass();
    void* SeasonLibraryClass();
    void* WeatherLibraryClass();
    void* WidgetLibraryClass();

    // Actors and characters (member functions of the object given).
    EngineVector ReadActorPosition(void* actor);
    EngineRotation ReadActorRotation(void* actor);
    // hit is passed in and copied back whole.
    bool PlaceActor(void* actor, const EngineVector& position, bool sweep, HitRecord& hit, bool teleport);
    bool TurnActor(void* actor, const EngineRotation& rotation, bool teleport);
    void DriveCharacter(void* character, float speed, const EngineVector& direction);
    void SwitchMovementState(void* character, std::uint64_t state, bool flag);

    // Character library. name is in/out: the caller clears it first.
    bool GetCharacterTag(void* character, EngineName& name);
    std::uint8_t GetPlayerHouse(void* character);

    // Gear library.
    EngineArray<GearEntry> GetGearEntries(void* character);
    // Takes text over and releases it.
    EngineString ResolveGearId(EngineString text, std::uint8_t slot);
    // entry is in/out.
    bool AddGearEntry(void* character, GearEntry& entry, bool flag);
    bool RemoveGearSlot(void* character, std::uint8_t slot, bool flag);

    // Time, season and weather.
    void* GetTimeObject();
    std::uint8_t GetClientStateByte();
    std::int32_t GetMonth();
    std::int32_t GetDay();
    std::int32_t GetYear();
    void SetTimeAndDate(void* timeObject, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                        std::int32_t e, std::int32_t f);
    void SetSeasonGlobal(std::uint8_t season);
    void* GetSeasonObject();
    void SetSeason(void* seasonObject, std::uint8_t season);
    // object is in/out (the caller passes null); its final value is returned.
    void* GetWeatherObject(void* world, void*& object);
    void SetWeather(void* world, EngineName name, bool flag);

    // Widgets.
    void* NewWidget(void* world, void* widgetClass, void* controller);
    void ShowWidget(void* widget, std::int32_t zOrder);
    void* GetWidgetOwner(void* widget);
    void DetachWidget(void* widget);
    void InputToWidget(void* controller, void* widget, bool flag);
    void InputToGame(void* controller);

    // The one call at world begin. Takes text1 and text2 over and releases
    // them; flag is in/out.
    using EngineBlock12 = std::array<std::uint8_t, 12>;
    std::uint64_t WorldBeginEngineCall(std::uint64_t value, EngineString text1, const EngineBlock12& block1,
                                       const EngineBlock12& block2, std::uint8_t& flag, EngineString text2);
}
