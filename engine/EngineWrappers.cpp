#include "engine/EngineWrappers.h"

#include "engine/EngineCall.h"
#include "engine/EngineString.h"

namespace Farlink
{
    namespace
    {
        EngineLookup g_playerCharacterClass{0xd1828fb2286903c3};
        EngineLookup g_characterLibraryClass{0x468c328be15c7eed};
        EngineLookup g_gearLibraryClass{0x556b519836aeb4a1};
        EngineLookup g_timeLibraryClass{0x67f830bb41d4c1d2};
        EngineLookup g_seasonLibraryClass{0x5563b21c8a790805};
        EngineLookup g_weatherLibraryClass{0xc4439c38f5815901};
        EngineLookup g_widgetLibraryClass{0x8acf963cfbc45b3b};
        EngineLookup g_seasonGlobalClass{0x2b4cd628c0cea30a};
        EngineLookup g_worldBeginClass{0xfd1b16141de3954d};

        // One entry per engine function: its slot, the class whose default
        // object is the target (null for member functions) and its record.
        struct Entry
        {
            EngineLookup function;
            EngineLookup* libraryClass;
            EngineRecordLayout layout;

            EngineCall Begin() { return EngineCall(function, layout, libraryClass); }
        };

        Entry g_readActorPosition{EngineLookup{0x105e6a7549b84d2f}, nullptr, {12}};
        Entry g_readActorRotation{EngineLookup{0x75bce25e286665fe}, nullptr, {12}};
        Entry g_placeActor{EngineLookup{0xe7a6c3df823d1e93}, nullptr, {156, {{13, 16}, {153, 156}}}};
        Entry g_turnActor{EngineLookup{0xda3b4cdad9f25bc2}, nullptr, {16, {{13, 16}}}};
        Entry g_driveCharacter{EngineLookup{0xb06a2cc3d541eb55}, nullptr, {16}};
        Entry g_switchMovementState{EngineLookup{0x5777b71951b1476d}, nullptr, {16, {{9, 16}}}};

        Entry g_getCharacterTag{EngineLookup{0xef778eb921a3aebb}, &g_characterLibraryClass, {24, {{16, 24}}}};
        Entry g_getPlayerHouse{EngineLookup{0xe345efcbffbe78bb}, &g_characterLibraryClass, {16, {{8, 16}}}};

        Entry g_getGearEntries{EngineLookup{0x6082ff05a495b659}, &g_gearLibraryClass, {24, {{8, 24}}}};
        Entry g_resolveGearId{EngineLookup{0x5538514ebd8d62cc}, &g_gearLibraryClass, {40, {{17, 24}, {24, 40}}}};
        Entry g_addGearEntry{EngineLookup{0x46dec3e92d2ccde6}, &g_gearLibraryClass, {32, {{24, 32}}}};
        Entry g_removeGearSlot{EngineLookup{0xc1f586b9d81ee740}, &g_gearLibraryClass, {16, {{8, 16}}}};

        Entry g_getTimeObject{EngineLookup{0x197ca171883dc1f6}, &g_timeLibraryClass, {8, {{0, 8}}}};
        Entry g_getClientStateByte{EngineLookup{0xca626224b6f2738a}, &g_timeLibraryClass, {1, {{0, 1}}}};
        Entry g_getMonth{EngineLookup{0x0fd891d123b6ead8}, &g_timeLibraryClass, {4, {{0, 4}}}};
        Entry g_getDay{EngineLookup{0x119842df623c2d3c}, &g_timeLibraryClass, {4, {{0, 4}}}};
        Entry g_getYear{EngineLookup{0x80492295fd66af53}, &g_timeLibraryClass, {4, {{0, 4}}}};
        Entry g_setTimeAndDate{EngineLookup{0x41e72b27a8dadcf2}, nullptr, {24}};
        Entry g_setSeasonGlobal{EngineLookup{0xad4f324e96658efa}, &g_seasonGlobalClass, {1}};
        Entry g_getSeasonObject{EngineLookup{0x4a45c683e0c1660d}, &g_seasonLibraryClass, {8, {{0, 8}}}};
        Entry g_setSeason{EngineLookup{0xa0d3dce24f9daa7e}, nullptr, {1}};
        Entry g_getWeatherObject{EngineLookup{0xa4437542efd21ef5}, &g_weatherLibraryClass, {16}};
        Entry g_setWeather{EngineLookup{0x60669ad77a4097eb}, &g_weatherLibraryClass, {24, {{16, 24}}}};

        Entry g_newWidget{EngineLookup{0x9259c8ea701407a1}, &g_widgetLibraryClass, {32, {{24, 32}}}};
        Entry g_showWidget{EngineLookup{0xfb0e8df065dbebe2}, nullptr, {4}};
        Entry g_getWidgetOwner{EngineLookup{0x921ecdfe2f58bb64}, nullptr, {8, {{0, 8}}}};
        Entry g_detachWidget{EngineLookup{0x29992f440e6da8c3}, nullptr, {1, {{0, 1}}}};
        Entry g_inputToWidget{EngineLookup{0x0533ddd14d8e543f}, &g_widgetLibraryClass, {24, {{0, 24}}}};
        Entry g_inputToGame{EngineLookup{0x67fc729d3107c21f}, &g_widgetLibraryClass, {8}};

        Entry g_worldBegin{EngineLookup{0xfe1a6d059df81f6c}, &g_worldBeginClass, {80, {{0, 24}, {48, 80}}}};

        // Takes the engine's string out of the record as a copy of our own and
        // gives the engine's block back.
        EngineString TakeStringResult(const EngineCall& call, std::size_t offset)
        {
            EngineString result = call.Get<EngineString>(offset);
            EngineString copy = CopyEngineString(result);
            ReleaseEngineString(&result);
            return copy;
        }

        // A library function whose whole record is its cleared result.
        template <class T>
        T CallForResult(Entry& entry)
        {
            EngineCall call = entry.Begin();
            call.InvokeOnClass();
            return call.Get<T>(0);
        }

        // Gives back a string the record holds, as the engine left it.
        void ReleaseRecordString(const EngineCall& call, std::size_t offset)
        {
            EngineString string = call.Get<EngineString>(offset);
            ReleaseEngineString(&string);
        }
    }

    void* PlayerCharacterClass() { return g_playerCharacterClass.Get(); }
    void* CharacterLibraryClass() { return g_characterLibraryClass.Get(); }
    void* GearLibraryClass() { return g_gearLibraryClass.Get(); }
    void* TimeLibraryClass() { return g_timeLibraryClass.Get(); }
    void* SeasonLibraryClass() { return g_seasonLibraryClass.Get(); }
    void* WeatherLibraryClass() { return g_weatherLibraryClass.Get(); }
    void* WidgetLibraryClass() { return g_widgetLibraryClass.Get(); }

    EngineVector ReadActorPosition(void* actor)
    {
        EngineCall call = g_readActorPosition.Begin();
        call.Invoke(actor);
        return call.Get<EngineVector>(0);
    }

    EngineRotation ReadActorRotation(void* actor)
    {
        EngineCall call = g_readActorRotation.Begin();
        call.Invoke(actor);
        return call.Get<EngineRotation>(0);
    }

    bool PlaceActor(void* actor, const EngineVector& position, bool sweep, HitRecord& hit, bool teleport)
    {
        EngineCall call = g_placeActor.Begin();
        call.Put(0, position);
        call.Put(12, sweep);
        call.Put(16, hit);
        call.Put(152, teleport);
        call.Invoke(actor);
        call.Take(16, hit);
        return call.Get<bool>(153);
    }

    bool TurnActor(void* actor, const EngineRotation& rotation, bool teleport)
    {
        EngineCall call = g_turnActor.Begin();
        call.Put(0, rotation);
        call.Put(12, teleport);
        call.Invoke(actor);
        return call.Get<bool>(13);
    }

    void DriveCharacter(void* character, float speed, const EngineVector& direction)
    {
        EngineCall call = g_driveCharacter.Begin();
        call.Put(0, speed);
        call.Put(4, direction);
        call.Invoke(character);
    }

    void SwitchMovementState(void* character, std::uint64_t state, bool flag)
    {
        EngineCall call = g_switchMovementState.Begin();
        call.Put(0, state);
        call.Put(8, flag);
        call.Invoke(character);
    }

    bool GetCharacterTag(void* character, EngineName& name)
    {
        EngineCall call = g_getCharacterTag.Begin();
        call.Put(0, character);
        call.Put(8, name);
        call.InvokeOnClass();
        call.Take(8, name);
        return call.Get<bool>(16);
    }

    std::uint8_t GetPlayerHouse(void* character)
    {
        EngineCall call = g_getPlayerHouse.Begin();
        call.Put(0, character);
        call.InvokeOnClass();
        return call.Get<std::uint8_t>(8);
    }

    EngineArray<GearEntry> GetGearEntries(void* character)
    {
        EngineCall call = g_getGearEntries.Begin();
        call.Put(0, character);
        call.InvokeOnClass();
        EngineArray<GearEntry> result = call.Get<EngineArray<GearEntry>>(8);
        EngineArray<GearEntry> copy = CopyEngineArray(result);
        result.Release();
        return copy;
    }

    EngineString ResolveGearId(EngineString text, std::uint8_t slot)
    {
        EngineCall call = g_resolveGearId.Begin();
        call.Put(0, CopyEngineString(text));
        call.Put(16, slot);
        call.InvokeOnClass();
        EngineString result = TakeStringResult(call, 24);
        ReleaseRecordString(call, 0);
        ReleaseEngineString(&text);
        return result;
    }

    bool AddGearEntry(void* character, GearEntry& entry, bool flag)
    {
        EngineCall call = g_addGearEntry.Begin();
        call.Put(0, character);
        call.Put(8, entry);
        call.Put(28, flag);
        call.InvokeOnClass();
        call.Take(8, entry);
        return call.Get<bool>(29);
    }

    bool RemoveGearSlot(void* character, std::uint8_t slot, bool flag)
    {
        EngineCall call = g_removeGearSlot.Begin();
        call.Put(0, character);
        call.Put(8, slot);
        call.Put(9, flag);
        call.InvokeOnClass();
        return call.Get<bool>(10);
    }

    void* GetTimeObject()
    {
        return CallForResult<void*>(g_getTimeObject);
    }

    std::uint8_t GetClientStateByte()
    {
        return CallForResult<std::uint8_t>(g_getClientStateByte);
    }

    std::int32_t GetMonth()
    {
        return CallForResult<std::int32_t>(g_getMonth);
    }

    std::int32_t GetDay()
    {
        return CallForResult<std::int32_t>(g_getDay);
    }

    std::int32_t GetYear()
    {
        return CallForResult<std::int32_t>(g_getYear);
    }

    void SetTimeAndDate(void* timeObject, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                        std::int32_t e, std::int32_t f)
    {
        EngineCall call = g_setTimeAndDate.Begin();
        const std::int32_t values[6] = {a, b, c, d, e, f};
        call.Put(0, values);
        call.Invoke(timeObject);
    }

    void SetSeasonGlobal(std::uint8_t season)
    {
        EngineCall call = g_setSeasonGlobal.Begin();
        call.Put(0, season);
        call.InvokeOnClass();
    }

    void* GetSeasonObject()
    {
        return CallForResult<void*>(g_getSeasonObject);
    }

    void SetSeason(void* seasonObject, std::uint8_t season)
    {
        EngineCall call = g_setSeason.Begin();
        call.Put(0, season);
        call.Invoke(seasonObject);
    }

    void* GetWeatherObject(void* world, void*& object)
    {
        EngineCall call = g_getWeatherObject.Begin();
        call.Put(0, world);
        call.Put(8, object);
        call.InvokeOnClass();
        call.Take(8, object);
        return object;
    }

    void SetWeather(void* world, EngineName name, bool flag)
    {
        EngineCall call = g_setWeather.Begin();
        call.Put(0, world);
        call.Put(8, name);
        call.Put(16, flag);
        call.InvokeOnClass();
    }

    void* NewWidget(void* world, void* widgetClass, void* controller)
    {
        EngineCall call = g_newWidget.Begin();
        call.Put(0, world);
        call.Put(8, widgetClass);
        call.Put(16, controller);
        call.InvokeOnClass();
        return call.Get<void*>(24);
    }

    void ShowWidget(void* widget, std::int32_t zOrder)
    {
        EngineCall call = g_showWidget.Begin();
        call.Put(0, zOrder);
        call.Invoke(widget);
    }

    void* GetWidgetOwner(void* widget)
    {
        EngineCall call = g_getWidgetOwner.Begin();
        call.Invoke(widget);
        return call.Get<void*>(0);
    }

    void DetachWidget(void* widget)
    {
        EngineCall call = g_detachWidget.Begin();
        call.Invoke(widget);
    }

    void InputToWidget(void* controller, void* widget, bool flag)
    {
        EngineCall call = g_inputToWidget.Begin();
        call.Put(0, controller);
        call.Put(8, widget);
        call.Put(16, flag);
        call.InvokeOnClass();
    }

    void InputToGame(void* controller)
    {
        EngineCall call = g_inputToGame.Begin();
        call.Put(0, controller);
        call.InvokeOnClass();
    }

    std::uint64_t WorldBeginEngineCall(std::uint64_t value, EngineString text1, const EngineBlock12& block1,
                                       const EngineBlock12& block2, std::uint8_t& flag, EngineString text2)
    {
        EngineCall call = g_worldBegin.Begin();
        call.Put(0, value);
        call.Put(8, CopyEngineString(text1));
        call.Put(24, block1);
        call.Put(36, block2);
        call.Put(48, flag);
        call.Put(56, CopyEngineString(text2));
        call.InvokeOnClass();
        call.Take(48, flag);
        const auto result = call.Get<std::uint64_t>(72);
        ReleaseRecordString(call, 56);
        ReleaseRecordString(call, 8);
        ReleaseEngineString(&text1);
        ReleaseEngineString(&text2);
        return result;
    }
}
