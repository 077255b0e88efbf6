#pragma once

#include "sim/BoundedRecord.h"
#include "sim/GameTypes.h"
#include "sim/SimulatedAllocator.h"
#include "sim/SimulatedImage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Farlink::Sim
{
    // Byte offsets of the game objects' fields that the client reads or writes.
    inline constexpr std::size_t kControllerPawnOffset = 0x288;
    inline constexpr std::size_t kControllerInputFlagsOffset = 0x470;
    inline constexpr std::size_t kControllerPollByteOffset = 0x490;
    inline constexpr std::size_t kControllerCreateByteOffset = 0x491;
    inline constexpr std::size_t kCharacterSpeedOffset = 0x628;
    inline constexpr std::size_t kCharacterWalkStateOffset = 0x17F8;
    inline constexpr std::size_t kCharacterRunStateOffset = 0x1808;
    inline constexpr std::size_t kCharacterLooksOffset = 0x1A90;
    inline constexpr std::size_t kLooksGenderOffset = 0xD8;
    inline constexpr std::size_t kWeatherPendingOffset = 0xAA0;

    // The game's classes that the client looks up, by the hash of their full names.
    namespace ClassHash
    {
        inline constexpr std::uint64_t kPlayerCharacter = 0xd1828fb2286903c3;
        inline constexpr std::uint64_t kCharacterLibrary = 0x468c328be15c7eed;
        inline constexpr std::uint64_t kGearLibrary = 0x556b519836aeb4a1;
        inline constexpr std::uint64_t kTimeLibrary = 0x67f830bb41d4c1d2;
        inline constexpr std::uint64_t kSeasonLibrary = 0x5563b21c8a790805;
        inline constexpr std::uint64_t kWeatherLibrary = 0xc4439c38f5815901;
        inline constexpr std::uint64_t kWidgetLibrary = 0x8acf963cfbc45b3b;
        inline constexpr std::uint64_t kSeasonGlobal = 0x2b4cd628c0cea30a;
        inline constexpr std::uint64_t kWorldBegin = 0xfd1b16141de3954d;
    }

    // What the game takes: the time of day (hours 0-23, minutes and seconds
    // 0-59), the seasons 0 to 4, names of at most 1023 UTF-16 units, and
    // finite positions, rotations, speeds and directions.
    inline constexpr std::int32_t kHoursPerDay = 24;
    inline constexpr std::int32_t kMinutesPerHour = 60;
    inline constexpr std::uint8_t kSeasons = 5;
    inline constexpr std::size_t kLongestNameUnits = 1023;

    // How the game's worlds live. One world is loaded at a time; the host
    // ends it after the plug-in's WorldEnd. The characters spawned in it are
    // destroyed with it, and its world object, its player controller and the
    // player's character refuse every call made on them from then on. Until
    // the next world begins no world is loaded, and the host hands the
    // plug-in no player controller. A world that begins has a world object,
    // a controller and a character of its own. The widgets made in a world
    // end with it: they leave the screen and refuse every later call. The
    // memory of an ended world's controller is freed in the game; here the
    // input bytes the widget code writes there are filled with
    // kEndedControllerByte, and any of them found changed (at the plug-in's
    // next call into the game, or when a world ends or begins) counts as a
    // refused call.
    inline constexpr std::uint8_t kEndedControllerByte = 0xDD;

    // The movement-state values a simulated character holds at 0x17F8 and 0x1808.
    inline constexpr std::uint64_t kWalkState = 0x5741'4C4Bull;
    inline constexpr std::uint64_t kRunState = 0x5255'4E00ull;

    // How much of what the library did the simulated game keeps, so that its
    // memory stays bounded however long a session runs and whatever a server
    // makes the library do: the latest calls of the engine's call operation
    // (each with its record as sent and as returned), the latest spawns,
    // destroys and world begins, and the latest destroyed characters (an
    // older one is let go: its object freed and forgotten, as the engine's
    // collector frees it, so that a later call on it counts as a call on no
    // actor). Counts of all of them are kept.
    inline constexpr std::size_t kRecordedCalls = 4096;
    inline constexpr std::size_t kRecordedActorCalls = 1024;
    inline constexpr std::size_t kDestroyedActorsKept = 1024;

    // One call that reached the engine's call operation.
    struct EngineCallLog
    {
        std::uint64_t functionHash;
        void* target;
        // The record as the client laid it out, and as the engine left it.
        std::vector<std::uint8_t> received;
        std::vector<std::uint8_t> returned;
    };

    struct ActorState
    {
        GameVector position;
        GameRotation rotation;
        bool lastSweep = false;
        bool lastTeleport = false;
        float driveSpeed = 0;
        GameVector driveDirection;
        int driveCalls = 0;
        std::uint64_t movementState = 0;
        bool movementFlag = false;
        std::vector<GameGearEntry> gear;
        GameName tag;
        std::uint8_t house = 0;
        bool destroyed = false;
        // The world the actor was made in, and whether it went with it.
        void* world = nullptr;
        bool endedWithWorld = false;
    };

    struct SpawnCall
    {
        void* world;
        GameTransform transform;
        std::u16string typeName;
        std::u16string appearance;
        std::int32_t a, b;
        bool c, d;
        void* e;
        bool f;
        void* g;
        void* result;
    };

    struct DestroyCall
    {
        void* actor;
        bool a, b;
    };

    struct WidgetState
    {
        void* widgetClass;
        void* owner;
        bool onScreen = false;
        std::int32_t zOrder = 0;
        // The world it was made in.
        void* world = nullptr;
    };

    struct WorldBeginCall
    {
        std::uint64_t value;
        std::u16string text1, text2;
        std::array<std::uint8_t, 12> block1, block2;
        std::uint8_t flag;
    };

    // What the simulated world holds; tests read and set it directly.
    struct WorldState
    {
        std::int32_t hour = 12, minute = 0, second = 0;
        std::int32_t day = 14, month = 6, year = 1890;
        std::uint8_t globalSeason = 0;
        std::uint8_t objectSeason = 0;
        std::u16string weather;
        bool weatherFlag = false;
        std::uint8_t clientStateByte = 0;
        // The byte the game writes for a true result; any byte but 0 is true.
        std::uint8_t trueByte = 1;
        std::map<void*, WidgetState> widgets;
        // Every widget the game made, in order (the user's actions make them).
        std::vector<void*> createdWidgets;
        // The widget holding the player's input; null while the game has it.
        void* inputOwner = nullptr;
        bool inputFlag = false;
        // ResolveGearId answers: (tag text, slot) to id text.
        std::map<std::pair<std::u16string, std::uint8_t>, std::u16string> gearIds;
        // The latest spawns, destroys and world begins (Total() counts them all).
        BoundedRecord<SpawnCall, kRecordedActorCalls> spawns;
        BoundedRecord<DestroyCall, kRecordedActorCalls> destroys;
        BoundedRecord<WorldBeginCall, kRecordedActorCalls> worldBegins;
        std::uint64_t worldBeginResult = 0x5EED'0000'0000'0001ull;
    };

    // The type name under which the game knows the remote riders' character
    // class: spawn makes characters of this type only.
    inline constexpr char16_t kRemoteCharacterTypeName[] = u"BP_RemoteRider_C";

    // The look the game gives a rider of house and gender, as a spawn names
    // it: one per house 0 to 3 (any other house has the unsworn look) and one
    // per gender 0 and any other.
    std::string RiderLook(std::uint8_t house, std::uint8_t gender);

    // Ways a test makes the game misbehave; Reset() restores these defaults.
    struct Knobs
    {
        bool spawnReturnsNull = false;        // spawn is accepted but gives no character
        bool noWeatherObject = false;         // the weather lookup leaves its object null
        bool noTimeObject = false;            // the time lookup gives null
        bool worldAccessorReturnsNull = false; // controllers answer their world accessor with null
        bool newWidgetReturnsNull = false;    // widget creation is accepted but makes no widget
    };

    // The simulated game and plug-in host: one per process, built on first
    // use. Building it maps the game image and publishes it as the process's
    // main executable; the classes and functions the client calls are
    // registered under their hashes and stay for the process's life, so the
    // client's cache slots stay valid. Game thread only.
    class SimulatedGame
    {
    public:
        using Handler = std::function<void(void* target, std::uint8_t* record)>;

        static SimulatedGame& Get();

        // A fresh world: actors, controllers, widgets and ended worlds gone,
        // logs and counters cleared, defaults restored. Classes, functions
        // and live engine blocks stay.
        void Reset();

        // The host ends the loaded world (see "How the game's worlds live"),
        // or begins a new one; beginning a world ends the loaded one first.
        // The objects of ended worlds stay until Reset, so that a call on
        // one is refused rather than made on freed memory.
        void EndWorld();
        void BeginWorld();
        bool IsWorldLoaded() const { return m_world != nullptr; }
        // Whether object is the world object, a player controller or a
        // widget of a world that has ended.
        bool OfEndedWorld(const void* object) const { return m_endedWorldObjects.count(object) != 0; }

        // The host's two callbacks, with the host's signatures. The template
        // takes the client's own name and string forms (layout twins of the
        // game's), so its address converts to the client's callback type.
        static void* FARLINK_GAME_CALL HostFindObjectByHash(std::uint64_t hash);
        static void FARLINK_GAME_CALL HostNameToString(const GameName* name, GameString* out);
        template <LayoutTwin<GameName> Name, LayoutTwin<GameString> String>
        static void FARLINK_GAME_CALL HostNameToString(const Name* name, String* out)
        {
            HostNameToString(reinterpret_cast<const GameName*>(name), reinterpret_cast<GameString*>(out));
        }
        // The host record the plug-in export reads: NameToString at byte 24,
        // an unused callback at 32, FindObjectByHash at 40.
        const std::uint8_t* HostRecord() const { return m_hostRecord; }
        // How often the host was asked for hash since the process started.
        int LookupCount(std::uint64_t hash) const;
        // Every entry of the client into the game since the last Reset: the
        // functions behind the image's thunks, the objects' virtual
        // operations and the host's two callbacks.
        int ClientCalls() const { return m_clientCalls; }
        // Also looks for writes into the controllers of ended worlds.
        void CountClientCall();

        const SimulatedImage& Image() const { return *m_image; }
        // For hiding patterns (SimulatedImage::HidePattern); Reset() puts them back.
        SimulatedImage& Image() { return *m_image; }
        SimulatedAllocator& Allocator() { return m_allocator; }

        // Registered engine objects by hash (null when unknown).
        void* Object(std::uint64_t hash) const;
        void* DefaultObject(std::uint64_t classHash) const;
        // The loaded world; null between worlds.
        void* World() const { return m_world; }
        void* TimeObject() const { return m_timeObject; }
        void* SeasonObject() const { return m_seasonObject; }
        void* WeatherObject() const { return m_weatherObject; }
        // The class of the local character: derives from the player-character class.
        void* LocalCharacterClass() const { return m_localCharacterClass; }
        // A class that is not derived from the player-character class.
        void* OtherPawnClass() const { return m_otherPawnClass; }

        // A character of the given class (the local character class when null)
        // standing at position.
        void* CreateCharacter(const GameVector& position, std::uint8_t gender, std::uint8_t house,
                              void* characterClass = nullptr);
        // The player's controller in the loaded world: the game has one, so
        // each call replaces the previous one as the controller input calls
        // must name.
        void* CreatePlayerController(void* pawn);
        void* PlayerController() const { return m_playerController; }
        ActorState& Actor(void* actor);
        bool IsActor(void* object) const { return m_actors.count(object) != 0; }

        // Registers a further engine function (a widget's own, for example)
        // under hash; its record is recordBytes long.
        void RegisterFunction(std::uint64_t hash, std::uint16_t recordBytes, Handler handler);
        // Registers a widget class under hash: NewWidget makes widgets only of
        // such classes.
        void* RegisterWidgetClass(std::uint64_t hash);

        // Names: the engine's name for text, and the text of a name.
        GameName Name(const std::u16string& text);
        std::u16string NameText(GameName name) const;

        WorldState& State() { return m_state; }
        // The latest kRecordedCalls calls; Calls().Total() counts them all.
        const BoundedRecord<EngineCallLog, kRecordedCalls>& Calls() const { return m_calls; }
        // The calls of one function, in order.
        std::vector<EngineCallLog> CallsOf(std::uint64_t functionHash) const;
        // Calls a real engine would punish, refused and counted: unknown
        // function objects, wrong targets, wrong worlds or controllers, calls
        // on destroyed actors or on the objects of an ended world, wrong
        // constant arguments. One line each.
        int BadCalls() const { return static_cast<int>(m_badCallReasons.size()); }
        const std::vector<std::string>& BadCallReasons() const { return m_badCallReasons; }
        // Forgets the refused calls so far (for tests that provoke them).
        void ForgetBadCalls() { m_badCallReasons.clear(); }

        Knobs& Settings() { return m_knobs; }
        // The character's speed field.
        void SetCharacterSpeed(void* character, float speed);
        // Clears the character's pointer to the sub-object holding its gender.
        void RemoveLooksObject(void* character);
        // The class spawn makes remote characters of.
        void* RemoteCharacterClass() const { return m_remoteCharacterClass; }

        // Raw field access on engine objects.
        template <class T>
        static T Field(const void* object, std::size_t offset)
        {
            T value;
            std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof(T));
            return value;
        }
        template <class T>
        static void SetField(void* object, std::size_t offset, const T& value)
        {
            std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof(T));
        }

        // An engine string allocated from the engine allocator holding text
        // and its terminator (empty text gives a lone terminator), as the
        // engine hands strings out: its capacity is what the rounding gives.
        GameString AllocateString(const std::u16string& text);
        // Refuses (and counts) a string or array whose storage the engine
        // could not have made: a capacity other than the allocator's rounding
        // gives for elementBytes per element, storage that is no live block of
        // that capacity, a count beyond the capacity, or a count without
        // storage. what names the use in the refusal.
        bool CheckBlock(const void* data, std::int32_t count, std::int32_t capacity, std::size_t elementBytes,
                        const std::string& what);
        bool CheckString(const GameString& string, const std::string& what);
        static std::u16string StringText(const GameString& string);

        // The simulated implementations the image's thunks jump to.
        void* Realloc(void* pointer, std::uint64_t bytes, std::uint32_t alignment);
        std::uint64_t QuantizeSize(std::uint64_t bytes, std::uint32_t alignment);
        void AppendChars(GameString* string, const char16_t* units, std::int32_t count);
        GameName* MakeName(GameName* out, const char16_t* text, std::int32_t mode);
        void Dispatch(void* target, void* function, void* record);
        void* Spawn(void* world, const GameTransform* transform, const GameName* typeName, const GameString* appearance,
                    std::uint32_t mode, std::uint32_t flags, std::uint8_t c, std::uint8_t d, void* e, std::uint8_t f,
                    void* g);
        bool Destroy(void* actor, std::uint8_t a, std::uint8_t b);
        // Any virtual slot other than the call operation (and a controller's
        // world accessor): refused.
        void WrongVirtualSlot(std::size_t slot);

    private:
        struct Function
        {
            std::uint64_t hash;
            std::uint16_t recordBytes;
            Handler handler;
        };

        SimulatedGame();
        void* NewObject(std::size_t bytes, void* objectClass, bool persistent);
        void* NewClass(std::uint64_t hash, void* base, bool withDefaultObject);
        void RegisterEngineFunctions();
        void Register(std::uint64_t hash, void* object);
        // A new world object, loaded.
        void LoadWorld();
        // Refuses (and counts) each input byte of an ended world's controller
        // that changed, and fills it again.
        void CheckEndedControllers();
        // Keeps a destroyed actor among the latest kDestroyedActorsKept.
        void KeepDestroyed(void* actor);
        // Refuse (and count) a call naming another world or controller, or
        // made while no world is loaded.
        bool InCurrentWorld(void* world, const char* call);
        // True when the game takes the values; otherwise the call is refused.
        bool Finite(const GameVector& values, const char* call);
        bool KnownSeason(std::uint8_t season);
        bool IsPlayerController(void* controller, const char* call);
        // A result byte as the game writes it.
        std::uint8_t Truth(bool value) const;

        SimulatedAllocator m_allocator;
        std::unique_ptr<SimulatedImage> m_image;
        std::uint8_t m_hostRecord[48] = {};

        std::vector<std::unique_ptr<std::uint64_t[]>> m_persistent;
        std::unordered_map<void*, std::unique_ptr<std::uint64_t[]>> m_transient;
        std::vector<std::unique_ptr<void*[]>> m_baseChains;
        std::unordered_map<std::uint64_t, void*> m_objects;
        std::unordered_map<void*, Function> m_functions;
        std::unordered_map<std::uint64_t, int> m_lookups;
        std::map<void*, ActorState> m_actors;
        // Destroyed characters still kept, oldest first.
        std::deque<void*> m_destroyedActors;
        // The controllers made in the loaded world, the world objects,
        // controllers and widgets of the worlds that have ended, and those
        // controllers again.
        std::vector<void*> m_worldControllers;
        std::unordered_set<const void*> m_endedWorldObjects;
        std::vector<void*> m_endedControllers;
        std::vector<void*> m_widgetClasses;

        std::vector<std::u16string> m_names;
        std::map<std::u16string, std::uint32_t> m_nameIndex;

        void* m_rootClass = nullptr;
        void* m_localCharacterClass = nullptr;
        void* m_otherPawnClass = nullptr;
        void* m_remoteCharacterClass = nullptr;
        void* m_world = nullptr;
        void* m_timeObject = nullptr;
        void* m_seasonObject = nullptr;
        void* m_weatherObject = nullptr;
        void* m_playerController = nullptr;

        WorldState m_state;
        BoundedRecord<EngineCallLog, kRecordedCalls> m_calls;
        std::vector<std::string> m_badCallReasons;
        Knobs m_knobs;
        int m_clientCalls = 0;

    public:
        // Counts one refused call; reason says what was wrong.
        void Refuse(std::string reason);
    };
}
