/*
 * Wraps the engine's reflected functions that the client invokes. Each Entry pairs a function
 * lookup, an optional library class and a record layout. A wrapper calls Begin, Puts each input at
 * its field offset, and runs the record with Invoke on an object or InvokeOnClass for library
 * functions. It then Takes in/out values back and Gets the result. String and array results are
 * copied into new storage and the engine's block is released. Strings handed in are copied into
 * the record and released after the call, together with the caller's own argument.
 */
#include "engine/EngineWrappers.h"

#include "engine/EngineCall.h"
#include "engine/EngineString.h"

namespace Farlink
{
    namespace
    {
        // Class lookups that serve as InvokeOnClass targets for the entries below, or are returned
        // by the accessors further down.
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

            // Every wrapper call builds a new EngineCall from this entry's function, layout and
            // class.
            EngineCall Begin() { return EngineCall(function, layout, libraryClass); }
        };

        // Each record's fields are named here, once, beside its entry; the
        // layouts clear the bytes marked zero (return areas among them).
        template <class T>
        using Field = RecordField<T>;

        // Output-only record: the wrapper puts nothing and reads the 12-byte position back after
        // Invoke.
        struct ReadActorPositionRecord
        {
            static constexpr Field<EngineVector> position{0};
            static constexpr EngineRecordLayout layout{12};
            static_assert(FieldsFit(layout, position));
        };
        // Member function, so no class is given and the call runs on the object passed to Invoke.
        Entry g_readActorPosition{EngineLookup{0x105e6a7549b84d2f}, nullptr, ReadActorPositionRecord::layout};

        struct ReadActorRotationRecord
        {
            static constexpr Field<EngineRotation> rotation{0};
            static constexpr EngineRecordLayout layout{12};
            static_assert(FieldsFit(layout, rotation));
        };
        Entry g_readActorRotation{EngineLookup{0x75bce25e286665fe}, nullptr, ReadActorRotationRecord::layout};

        struct PlaceActorRecord
        {
            static constexpr Field<EngineVector> position{0};
            static constexpr Field<bool> sweep{12};
            static constexpr Field<HitRecord> hit{16};
            static constexpr Field<bool> teleport{152};
            static constexpr Field<bool> result{153};
            // The range 13–16 clears the gap between sweep and the hit record at 16. The range
            // 153–156 clears the result byte after teleport plus the tail padding.
            static constexpr EngineRecordLayout layout{156, {{13, 16}, {153, 156}}};
            static_assert(FieldsFit(layout, position, sweep, hit, teleport, result));
        };
        Entry g_placeActor{EngineLookup{0xe7a6c3df823d1e93}, nullptr, PlaceActorRecord::layout};

        struct TurnActorRecord
        {
            static constexpr Field<EngineRotation> rotation{0};
            static constexpr Field<bool> teleport{12};
            static constexpr Field<bool> result{13};
            // 13–16 clears the result byte and the padding after it.
            static constexpr EngineRecordLayout layout{16, {{13, 16}}};
            static_assert(FieldsFit(layout, rotation, teleport, result));
        };
        Entry g_turnActor{EngineLookup{0xda3b4cdad9f25bc2}, nullptr, TurnActorRecord::layout};

        struct DriveCharacterRecord
        {
            static constexpr Field<float> speed{0};
            static constexpr Field<EngineVector> direction{4};
            // speed at 0 and the 12-byte direction at 4 fill all 16 bytes, so nothing is listed as
            // cleared.
            static constexpr EngineRecordLayout layout{16};
            static_assert(FieldsFit(layout, speed, direction));
        };
        Entry g_driveCharacter{EngineLookup{0xb06a2cc3d541eb55}, nullptr, DriveCharacterRecord::layout};

        struct SwitchMovementStateRecord
        {
            static constexpr Field<std::uint64_t> state{0};
            static constexpr Field<bool> flag{8};
            // Clears the seven bytes after flag up to the record size.
            static constexpr EngineRecordLayout layout{16, {{9, 16}}};
            static_assert(FieldsFit(layout, state, flag));
        };
        Entry g_switchMovementState{EngineLookup{0x5777b71951b1476d}, nullptr, SwitchMovementStateRecord::layout};

        struct GetCharacterTagRecord
        {
            static constexpr Field<void*> character{0};
            static constexpr Field<EngineName> name{8};
            static constexpr Field<bool> result{16};
            // The result byte and its padding start cleared. name at 8 is both an input and an
            // output.
            static constexpr EngineRecordLayout layout{24, {{16, 24}}};
            static_assert(FieldsFit(layout, character, name, result));
        };
        Entry g_getCharacterTag{EngineLookup{0xef778eb921a3aebb}, &g_characterLibraryClass, GetCharacterTagRecord::layout};

        struct GetPlayerHouseRecord
        {
            static constexpr Field<void*> character{0};
            static constexpr Field<std::uint8_t> result{8};
            // The result byte and the seven bytes after it start cleared.
            static constexpr EngineRecordLayout layout{16, {{8, 16}}};
            static_assert(FieldsFit(layout, character, result));
        };
        Entry g_getPlayerHouse{EngineLookup{0xe345efcbffbe78bb}, &g_characterLibraryClass, GetPlayerHouseRecord::layout};

        struct GetGearEntriesRecord
        {
            static constexpr Field<void*> character{0};
            static constexpr Field<EngineArray<GearEntry>> result{8};
            // The 16-byte array result starts cleared, so the engine writes into an empty array.
            static constexpr EngineRecordLayout layout{24, {{8, 24}}};
            static_assert(FieldsFit(layout, character, result));
        };
        Entry g_getGearEntries{EngineLookup{0x6082ff05a495b659}, &g_gearLibraryClass, GetGearEntriesRecord::layout};

        struct ResolveGearIdRecord
        {
            static constexpr Field<EngineString> text{0};
            static constexpr Field<std::uint8_t> slot{16};
            static constexpr Field<EngineString> result{24};
            // 17–24 is the gap after slot, and 24–40 is the result string, so the result starts as
            // an empty string.
            static constexpr EngineRecordLayout layout{40, {{17, 24}, {24, 40}}};
            static_assert(FieldsFit(layout, text, slot, result));
        };
        Entry g_resolveGearId{EngineLookup{0x5538514ebd8d62cc}, &g_gearLibraryClass, ResolveGearIdRecord::layout};

        struct AddGearEntryRecord
        {
            static constexpr Field<void*> character{0};
            static constexpr Field<GearEntry> entry{8};
            static constexpr Field<bool> flag{28};
            static constexpr Field<bool> result{29};
            // flag at 28 and result at 29 follow the 20-byte gear entry at 8 directly.
            static constexpr EngineRecordLayout layout{32, {{24, 32}}};
            static_assert(FieldsFit(layout, character, entry, flag, result));
        };
        Entry g_addGearEntry{EngineLookup{0x46dec3e92d2ccde6}, &g_gearLibraryClass, AddGearEntryRecord::layout};

        struct RemoveGearSlotRecord
        {
            static constexpr Field<void*> character{0};
            static constexpr Field<std::uint8_t> slot{8};
            static constexpr Field<bool> flag{9};
            static constexpr Field<bool> result{10};
            static constexpr EngineRecordLayout layout{16, {{8, 16}}};
            static_assert(FieldsFit(layout, character, slot, flag, result));
        };
        Entry g_removeGearSlot{EngineLookup{0xc1f586b9d81ee740}, &g_gearLibraryClass, RemoveGearSlotRecord::layout};

        // The library functions whose whole record is their cleared result.
        template <class T>
        struct ResultRecord
        {
            static constexpr Field<T> result{0};
            // The record is exactly the result's size and fully cleared: 8 bytes for an object, 1
            // for a byte, 4 for a number.
            static constexpr EngineRecordLayout layout{sizeof(T), {{0, sizeof(T)}}};
            static_assert(FieldsFit(layout, result));
        };
        using ObjectResultRecord = ResultRecord<void*>;
        using ByteResultRecord = ResultRecord<std::uint8_t>;
        using NumberResultRecord = ResultRecord<std::int32_t>;

        Entry g_getTimeObject{EngineLookup{0x197ca171883dc1f6}, &g_timeLibraryClass, ObjectResultRecord::layout};
        Entry g_getClientStateByte{EngineLookup{0xca626224b6f2738a}, &g_timeLibraryClass, ByteResultRecord::layout};
        Entry g_getMonth{EngineLookup{0x0fd891d123b6ead8}, &g_timeLibraryClass, NumberResultRecord::layout};
        Entry g_getDay{EngineLookup{0x119842df623c2d3c}, &g_timeLibraryClass, NumberResultRecord::layout};
        Entry g_getYear{EngineLookup{0x80492295fd66af53}, &g_timeLibraryClass, NumberResultRecord::layout};

        struct SetTimeAndDateRecord
        {
            // Hour, minute, second, day, month, year, in argument order.
            static constexpr Field<std::int32_t[6]> values{0};
            // Six 4-byte values fill the 24 bytes exactly, with no cleared range.
            static constexpr EngineRecordLayout layout{24};
            static_assert(FieldsFit(layout, values));
        };
        Entry g_setTimeAndDate{EngineLookup{0x41e72b27a8dadcf2}, nullptr, SetTimeAndDateRecord::layout};

        // SetSeasonGlobal and SetSeason: the season byte alone.
        struct SeasonRecord
        {
            static constexpr Field<std::uint8_t> season{0};
            // A one-byte record shared by the class-level and the object-level season setter.
            static constexpr EngineRecordLayout layout{1};
            static_assert(FieldsFit(layout, season));
        };
        Entry g_setSeasonGlobal{EngineLookup{0xad4f324e96658efa}, &g_seasonGlobalClass, SeasonRecord::layout};
        Entry g_getSeasonObject{EngineLookup{0x4a45c683e0c1660d}, &g_seasonLibraryClass, ObjectResultRecord::layout};
        Entry g_setSeason{EngineLookup{0xa0d3dce24f9daa7e}, nullptr, SeasonRecord::layout};

        struct GetWeatherObjectRecord
        {
            static constexpr Field<void*> world{0};
            static constexpr Field<void*> object{8};
            // object is passed in and read back. No range is cleared, so the engine starts from
            // the caller's value.
            static constexpr EngineRecordLayout layout{16};
            static_assert(FieldsFit(layout, world, object));
        };
        Entry g_getWeatherObject{EngineLookup{0xa4437542efd21ef5}, &g_weatherLibraryClass, GetWeatherObjectRecord::layout};

        struct SetWeatherRecord
        {
            static constexpr Field<void*> world{0};
            static constexpr Field<EngineName> name{8};
            static constexpr Field<bool> flag{16};
            // The flag byte and its padding start cleared.
            static constexpr EngineRecordLayout layout{24, {{16, 24}}};
            static_assert(FieldsFit(layout, world, name, flag));
        };
        Entry g_setWeather{EngineLookup{0x60669ad77a4097eb}, &g_weatherLibraryClass, SetWeatherRecord::layout};

        struct NewWidgetRecord
        {
            static constexpr Field<void*> world{0};
            static constexpr Field<void*> widgetClass{8};
            static constexpr Field<void*> controller{16};
            static constexpr Field<void*> result{24};
            // The result pointer at 24 starts cleared.
            static constexpr EngineRecordLayout layout{32, {{24, 32}}};
            static_assert(FieldsFit(layout, world, widgetClass, controller, result));
        };
        Entry g_newWidget{EngineLookup{0x9259c8ea701407a1}, &g_widgetLibraryClass, NewWidgetRecord::layout};

        struct ShowWidgetRecord
        {
            static constexpr Field<std::int32_t> zOrder{0};
            static constexpr EngineRecordLayout layout{4};
            static_assert(FieldsFit(layout, zOrder));
        };
        Entry g_showWidget{EngineLookup{0xfb0e8df065dbebe2}, nullptr, ShowWidgetRecord::layout};
        Entry g_getWidgetOwner{EngineLookup{0x921ecdfe2f58bb64}, nullptr, ObjectResultRecord::layout};

        // No parameters: one zero byte is passed.
        struct DetachWidgetRecord
        {
            // A function without parameters still gets a one-byte record, and that byte is
            // cleared.
            static constexpr EngineRecordLayout layout{1, {{0, 1}}};
        };
        Entry g_detachWidget{EngineLookup{0x29992f440e6da8c3}, nullptr, DetachWidgetRecord::layout};

        struct InputToWidgetRecord
        {
            static constexpr Field<void*> controller{0};
            static constexpr Field<void*> widget{8};
            static constexpr Field<bool> flag{16};
            // The whole record is listed as cleared, the padding after flag included.
            static constexpr EngineRecordLayout layout{24, {{0, 24}}};
            static_assert(FieldsFit(layout, controller, widget, flag));
        };
        Entry g_inputToWidget{EngineLookup{0x0533ddd14d8e543f}, &g_widgetLibraryClass, InputToWidgetRecord::layout};

        struct InputToGameRecord
        {
            static constexpr Field<void*> controller{0};
            static constexpr EngineRecordLayout layout{8};
            static_assert(FieldsFit(layout, controller));
        };
        Entry g_inputToGame{EngineLookup{0x67fc729d3107c21f}, &g_widgetLibraryClass, InputToGameRecord::layout};

        struct WorldBeginRecord
        {
            static constexpr Field<std::uint64_t> value{0};
            static constexpr Field<EngineString> text1{8};
            static constexpr Field<EngineBlock12> block1{24};
            static constexpr Field<EngineBlock12> block2{36};
            static constexpr Field<std::uint8_t> flag{48};
            static constexpr Field<EngineString> text2{56};
            static constexpr Field<std::uint64_t> result{72};
            // 0–24 covers value and text1, and 48–80 covers flag, its padding, text2 and result.
            // The two 12-byte blocks in between are written only by Put.
            static constexpr EngineRecordLayout layout{80, {{0, 24}, {48, 80}}};
            static_assert(FieldsFit(layout, value, text1, block1, block2, flag, text2, result));
        };
        Entry g_worldBegin{EngineLookup{0xfe1a6d059df81f6c}, &g_worldBeginClass, WorldBeginRecord::layout};

        // Takes the engine's string out of the record as a copy of our own and
        // gives the engine's block back.
        EngineString TakeStringResult(const EngineCall& call, const Field<EngineString>& field)
        {
            // Reads the string struct the engine left in the record; its storage is released
            // below.
            EngineString result = call.Get(field);
            // The copy is taken before the release, so it never reads freed storage.
            EngineString copy = CopyEngineString(result);
            ReleaseEngineString(&result);
            return copy;
        }

        // A library function whose whole record is its cleared result.
        template <class T>
        T CallForResult(Entry& entry)
        {
            // Only for library entries with no inputs. GetWidgetOwner uses the same record shape
            // but runs on a widget, so it calls Invoke itself.
            EngineCall call = entry.Begin();
            call.InvokeOnClass();
            return call.Get(ResultRecord<T>::result);
        }

        // Gives back a string the record holds, as the engine left it.
        void ReleaseRecordString(const EngineCall& call, const Field<EngineString>& field)
        {
            // Releases whatever storage the string in the record points at when the call has
            // finished.
            EngineString string = call.Get(field);
            ReleaseEngineString(&string);
        }
    }

    // Direct access to the same lookups; PlayerCharacterClass is not used by any entry here.
    void* PlayerCharacterClass() { return g_playerCharacterClass.Get(); }
    void* CharacterLibraryClass() { return g_characterLibraryClass.Get(); }
    void* GearLibraryClass() { return g_gearLibraryClass.Get(); }
    void* TimeLibraryClass() { return g_timeLibraryClass.Get(); }
    void* SeasonLibraryClass() { return g_seasonLibraryClass.Get(); }
    void* WeatherLibraryClass() { return g_weatherLibraryClass.Get(); }
    void* WidgetLibraryClass() { return g_widgetLibraryClass.Get(); }

    EngineVector ReadActorPosition(void* actor)
    {
        using R = ReadActorPositionRecord;
        EngineCall call = g_readActorPosition.Begin();
        // Runs the function with actor as its object.
        call.Invoke(actor);
        return call.Get(R::position);
    }

    EngineRotation ReadActorRotation(void* actor)
    {
        using R = ReadActorRotationRecord;
        EngineCall call = g_readActorRotation.Begin();
        call.Invoke(actor);
        return call.Get(R::rotation);
    }

    bool PlaceActor(void* actor, const EngineVector& position, bool sweep, HitRecord& hit, bool teleport)
    {
        using R = PlaceActorRecord;
        EngineCall call = g_placeActor.Begin();
        call.Put(R::position, position);
        call.Put(R::sweep, sweep);
        // The 136-byte hit record is copied in and, after the call, copied back into the caller's
        // hit.
        call.Put(R::hit, hit);
        call.Put(R::teleport, teleport);
        call.Invoke(actor);
        call.Take(R::hit, hit);
        // The result byte was cleared, so false comes back unless the engine set it.
        return call.Get(R::result);
    }

    bool TurnActor(void* actor, const EngineRotation& rotation, bool teleport)
    {
        using R = TurnActorRecord;
        EngineCall call = g_turnActor.Begin();
        call.Put(R::rotation, rotation);
        call.Put(R::teleport, teleport);
        call.Invoke(actor);
        // Like PlaceActor, the bool result comes from the cleared byte at 13.
        return call.Get(R::result);
    }

    void DriveCharacter(void* character, float speed, const EngineVector& direction)
    {
        using R = DriveCharacterRecord;
        EngineCall call = g_driveCharacter.Begin();
        call.Put(R::speed, speed);
        call.Put(R::direction, direction);
        // No result is read, and nothing comes back to the caller.
        call.Invoke(character);
    }

    void SwitchMovementState(void* character, std::uint64_t state, bool flag)
    {
        using R = SwitchMovementStateRecord;
        EngineCall call = g_switchMovementState.Begin();
        call.Put(R::state, state);
        // flag is written at 8; the bytes after it are part of the cleared range.
        call.Put(R::flag, flag);
        call.Invoke(character);
    }

    bool GetCharacterTag(void* character, EngineName& name)
    {
        using R = GetCharacterTagRecord;
        EngineCall call = g_getCharacterTag.Begin();
        call.Put(R::character, character);
        call.Put(R::name, name);
        // Runs against the character library class; the character travels as the first field of
        // the record.
        call.InvokeOnClass();
        // name comes back as the engine left it; the bool result is read separately.
        call.Take(R::name, name);
        return call.Get(R::result);
    }

    std::uint8_t GetPlayerHouse(void* character)
    {
        using R = GetPlayerHouseRecord;
        EngineCall call = g_getPlayerHouse.Begin();
        call.Put(R::character, character);
        call.InvokeOnClass();
        // A single byte read from the cleared result area.
        return call.Get(R::result);
    }

    EngineArray<GearEntry> GetGearEntries(void* character)
    {
        using R = GetGearEntriesRecord;
        EngineCall call = g_getGearEntries.Begin();
        call.Put(R::character, character);
        call.InvokeOnClass();
        EngineArray<GearEntry> result = call.Get(R::result);
        // Copies first and then releases the engine's array, so the caller owns only the copy and
        // must Release it.
        EngineArray<GearEntry> copy = CopyEngineArray(result);
        result.Release();
        return copy;
    }

    EngineString ResolveGearId(EngineString text, std::uint8_t slot)
    {
        using R = ResolveGearIdRecord;
        EngineCall call = g_resolveGearId.Begin();
        // The record gets its own copy of text, which is released after the call.
        call.Put(R::text, CopyEngineString(text));
        call.Put(R::slot, slot);
        call.InvokeOnClass();
        // The result is read before any string in the record is released.
        EngineString result = TakeStringResult(call, R::result);
        ReleaseRecordString(call, R::text);
        // text is taken by value and released here, so the caller hands its string over and must
        // not release it again.
        ReleaseEngineString(&text);
        return result;
    }

    bool AddGearEntry(void* character, GearEntry& entry, bool flag)
    {
        using R = AddGearEntryRecord;
        EngineCall call = g_addGearEntry.Begin();
        call.Put(R::character, character);
        call.Put(R::entry, entry);
        call.Put(R::flag, flag);
        call.InvokeOnClass();
        // entry is written back as the engine left it, so the caller sees any change the engine
        // made.
        call.Take(R::entry, entry);
        return call.Get(R::result);
    }

    bool RemoveGearSlot(void* character, std::uint8_t slot, bool flag)
    {
        using R = RemoveGearSlotRecord;
        EngineCall call = g_removeGearSlot.Begin();
        call.Put(R::character, character);
        call.Put(R::slot, slot);
        call.Put(R::flag, flag);
        call.InvokeOnClass();
        return call.Get(R::result);
    }

    void* GetTimeObject()
    {
        // A time library call whose record is only the object pointer.
        return CallForResult<void*>(g_getTimeObject);
    }

    std::uint8_t GetClientStateByte()
    {
        // Same pattern with a one-byte result.
        return CallForResult<std::uint8_t>(g_getClientStateByte);
    }

    std::int32_t GetMonth()
    {
        // The month, day and year getters share the 4-byte number record.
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
        using R = SetTimeAndDateRecord;
        EngineCall call = g_setTimeAndDate.Begin();
        // a becomes the hour and f the year, following the record's field order.
        const std::int32_t values[6] = {a, b, c, d, e, f};
        call.Put(R::values, values);
        // Runs on the given time object, not on a library class.
        call.Invoke(timeObject);
    }

    void SetSeasonGlobal(std::uint8_t season)
    {
        EngineCall call = g_setSeasonGlobal.Begin();
        // Runs on the season global class.
        call.Put(SeasonRecord::season, season);
        call.InvokeOnClass();
    }

    void* GetSeasonObject()
    {
        // The season object that SetSeason is meant to be invoked on.
        return CallForResult<void*>(g_getSeasonObject);
    }

    void SetSeason(void* seasonObject, std::uint8_t season)
    {
        EngineCall call = g_setSeason.Begin();
        call.Put(SeasonRecord::season, season);
        // The same one-byte record, run on an object.
        call.Invoke(seasonObject);
    }

    void* GetWeatherObject(void* world, void*& object)
    {
        using R = GetWeatherObjectRecord;
        EngineCall call = g_getWeatherObject.Begin();
        call.Put(R::world, world);
        call.Put(R::object, object);
        call.InvokeOnClass();
        // object is written back from the record.
        call.Take(R::object, object);
        // Returns the same value just written to object, so the caller gets it both ways.
        return object;
    }

    void SetWeather(void* world, EngineName name, bool flag)
    {
        using R = SetWeatherRecord;
        EngineCall call = g_setWeather.Begin();
        call.Put(R::world, world);
        call.Put(R::name, name);
        call.Put(R::flag, flag);
        // Nothing is read back, and the flag's cleared area is never examined.
        call.InvokeOnClass();
    }

    void* NewWidget(void* world, void* widgetClass, void* controller)
    {
        using R = NewWidgetRecord;
        EngineCall call = g_newWidget.Begin();
        call.Put(R::world, world);
        call.Put(R::widgetClass, widgetClass);
        call.Put(R::controller, controller);
        call.InvokeOnClass();
        // The widget pointer read from the cleared result field.
        return call.Get(R::result);
    }

    void ShowWidget(void* widget, std::int32_t zOrder)
    {
        EngineCall call = g_showWidget.Begin();
        call.Put(ShowWidgetRecord::zOrder, zOrder);
        // zOrder is the whole 4-byte record.
        call.Invoke(widget);
    }

    void* GetWidgetOwner(void* widget)
    {
        EngineCall call = g_getWidgetOwner.Begin();
        call.Invoke(widget);
        // Same result record as GetTimeObject, but run with the widget as its object.
        return call.Get(ObjectResultRecord::result);
    }

    void DetachWidget(void* widget)
    {
        EngineCall call = g_detachWidget.Begin();
        // Passes the single cleared byte and nothing else.
        call.Invoke(widget);
    }

    void InputToWidget(void* controller, void* widget, bool flag)
    {
        using R = InputToWidgetRecord;
        EngineCall call = g_inputToWidget.Begin();
        call.Put(R::controller, controller);
        call.Put(R::widget, widget);
        call.Put(R::flag, flag);
        // Runs on the widget library class; nothing is read back.
        call.InvokeOnClass();
    }

    void InputToGame(void* controller)
    {
        EngineCall call = g_inputToGame.Begin();
        call.Put(InputToGameRecord::controller, controller);
        // The controller pointer is the whole 8-byte record.
        call.InvokeOnClass();
    }

    std::uint64_t WorldBeginEngineCall(std::uint64_t value, EngineString text1, const EngineBlock12& block1,
                                       const EngineBlock12& block2, std::uint8_t& flag, EngineString text2)
    {
        using R = WorldBeginRecord;
        EngineCall call = g_worldBegin.Begin();
        call.Put(R::value, value);
        // Each text goes in as a fresh copy, as in ResolveGearId.
        call.Put(R::text1, CopyEngineString(text1));
        call.Put(R::block1, block1);
        call.Put(R::block2, block2);
        call.Put(R::flag, flag);
        call.Put(R::text2, CopyEngineString(text2));
        call.InvokeOnClass();
        // flag is an in/out byte and is written back to the caller.
        call.Take(R::flag, flag);
        // The result is read before the record's strings are released.
        const std::uint64_t result = call.Get(R::result);
        // The record's copies are released first, then the caller's two strings, which this
        // function takes over.
        ReleaseRecordString(call, R::text2);
        ReleaseRecordString(call, R::text1);
        ReleaseEngineString(&text1);
        ReleaseEngineString(&text2);
        return result;
    }
}
