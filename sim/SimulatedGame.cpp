/*
 * Acts as the engine the client plug-in calls into, as one process-wide instance. The constructor
 * builds an image whose function table points at this file's game-convention thunks, a class tree
 * and hash-registered library classes, a world, and one handler per engine function. Each client
 * entry counts the call and rechecks controllers of ended worlds. Calls through an object's
 * virtual operation slot reach Dispatch, which finds the handler, refuses ended-world targets and
 * logs the parameter record before and after. Misuse is not performed but recorded by Refuse for
 * tests to inspect.
 */
#include "sim/SimulatedGame.h"

#include "platform/MainImage.h"
#include "sim/GameRecords.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace Farlink::Sim
{
    // House 0 to 3 picks its name part, any other house "Unsworn_"; gender 0 picks "M_", any other
    // "F_". E.g. house 1, gender 1 gives "/Game/Riders/Looks/Rider_Stag_F_1".
    std::string RiderLook(std::uint8_t house, std::uint8_t gender)
    {
        static const char* const kHouses[] = {"Gryphon_", "Stag_", "Raven_", "Boar_"};
        const std::string housePart = house < 4 ? kHouses[house] : "Unsworn_";
        return "/Game/Riders/Looks/Rider_" + housePart + (gender == 0 ? "M_" : "F_") + "1";
    }

    namespace
    {
        // Each object gets a table of this many slots; every slot not set below reports its own
        // number through WrongVirtualSlot. The byte counts that follow size the zeroed storage
        // NewObject gives each kind of object.
        constexpr std::size_t kVirtualSlots = 128;
        constexpr std::size_t kClassBytes = 0x200;
        constexpr std::size_t kObjectBytes = 0x200;
        constexpr std::size_t kControllerBytes = 0x500;
        constexpr std::size_t kCharacterBytes = 0x1B00;
        constexpr std::size_t kLooksBytes = 0x100;
        constexpr std::size_t kWeatherBytes = 0xAB0;
        // Strings hold UTF-16 units.
        constexpr std::size_t kStringUnitBytes = 2;

        using namespace ClassHash;

        // In and Out read and write a typed value at a byte offset of a parameter record.
        template <class T>
        T In(const std::uint8_t* record, std::size_t offset)
        {
            return SimulatedGame::Field<T>(record, offset);
        }

        template <class T>
        void Out(std::uint8_t* record, std::size_t offset, const T& value)
        {
            SimulatedGame::SetField(record, offset, value);
        }

        // The controller's input bytes that the plug-in's widgets write.
        constexpr std::size_t kControllerWidgetBytes[] = {kControllerInputFlagsOffset, kControllerPollByteOffset,
                                                          kControllerCreateByteOffset};

        // Base-16 digits with a prefix, e.g. offset 424 gives "0x1a8"; sixteen digits fit any
        // 64-bit offset.
        std::string HexOffset(std::size_t offset)
        {
            char digits[16];
            const auto end = std::to_chars(digits, digits + sizeof(digits), offset, 16).ptr;
            return "0x" + std::string(digits, end);
        }

        // What a refusal adds for an actor that went with its world.
        std::string GoneWith(const ActorState& actor)
        {
            // Empty unless the actor was marked destroyed by EndWorld rather than by Destroy.
            return actor.endedWithWorld ? " (it went with its world)" : "";
        }

        // The game, for a call that came in from the client.
        SimulatedGame& Entered()
        {
            // Every thunk enters through here, so each client call is counted and first checks the
            // controllers of ended worlds.
            SimulatedGame& game = SimulatedGame::Get();
            game.CountClientCall();
            return game;
        }

        // The game's functions behind the image's thunks, with the game's
        // calling convention: a caller using another one hands them its
        // arguments in the wrong registers and stack slots, which the checks
        // below refuse before anything is dereferenced.
        void* FARLINK_GAME_CALL Allocate(std::uint64_t bytes, std::uint32_t alignment)
        {
            // Allocation is a resize of null, so it meets the same alignment check as Realloc.
            return Entered().Realloc(nullptr, bytes, alignment);
        }
        void* FARLINK_GAME_CALL Realloc(void* pointer, std::uint64_t bytes, std::uint32_t alignment)
        {
            return Entered().Realloc(pointer, bytes, alignment);
        }
        void FARLINK_GAME_CALL Free(void* pointer)
        {
            Entered().Allocator().Free(pointer);
        }
        std::uint64_t FARLINK_GAME_CALL BlockSize(const void* pointer)
        {
            return Entered().Allocator().BlockSize(pointer);
        }
        std::uint64_t FARLINK_GAME_CALL QuantizeSize(std::uint64_t bytes, std::uint32_t alignment)
        {
            return Entered().QuantizeSize(bytes, alignment);
        }
        void FARLINK_GAME_CALL AppendChars(GameString* string, const char16_t* units, std::int32_t count)
        {
            Entered().AppendChars(string, units, count);
        }
        GameName* FARLINK_GAME_CALL MakeName(GameName* out, const char16_t* text, std::int32_t mode)
        {
            return Entered().MakeName(out, text, mode);
        }
        bool FARLINK_GAME_CALL NameEntryCheck(const std::int32_t* entry)
        {
            // The first 32 bits of the entry are read as a name index; index 0 and indexes never
            // handed out both have no text and give false.
            return Entered().NameText(GameName{static_cast<std::uint32_t>(entry[0]), 0}).size() != 0;
        }
        // The i32 and bool arguments are read at their own width: the
        // convention leaves the rest of their register or stack slot open.
        void* FARLINK_GAME_CALL Spawn(void* world, const GameTransform* transform, const GameName* typeName,
                                      const GameString* appearance, std::uint32_t mode, std::uint32_t flags,
                                      std::uint8_t c, std::uint8_t d, void* e, std::uint8_t f, void* g)
        {
            return Entered().Spawn(world, transform, typeName, appearance, mode, flags, c, d, e, f, g);
        }
        bool FARLINK_GAME_CALL Destroy(void* actor, std::uint8_t a, std::uint8_t b)
        {
            return Entered().Destroy(actor, a, b);
        }
        void* FARLINK_GAME_CALL ActorWorld(void* actor)
        {
            SimulatedGame& game = Entered();
            // Any actor still known gets the current world, not the world it was created in; an
            // actor the game let go gets null.
            return game.IsActor(actor) ? game.World() : nullptr;
        }
        bool FARLINK_GAME_CALL ActorPendingRemoval(void* actor)
        {
            SimulatedGame& game = Entered();
            // A pointer that is not a known actor, including an old actor already let go, counts
            // as pending removal.
            return !game.IsActor(actor) || game.Actor(actor).destroyed;
        }

        // Virtual operations shared by every simulated object.
        void FARLINK_GAME_CALL CallOperation(void* target, void* function, void* record)
        {
            Entered().Dispatch(target, function, record);
        }
        void* FARLINK_GAME_CALL ControllerWorld(void* controller)
        {
            SimulatedGame& game = Entered();
            // Only an object given the controller table has this slot, so this asks nothing else
            // about the object before checking its world.
            if (game.OfEndedWorld(controller))
            {
                game.Refuse("world asked of the player controller of a world that has ended");
                return nullptr;
            }
            // The settings switch lets a test make the accessor answer null while a world is
            // loaded.
            return game.Settings().worldAccessorReturnsNull ? nullptr : game.World();
        }
        template <std::size_t Slot>
        void* FARLINK_GAME_CALL WrongSlot(void*)
        {
            // The slot number comes from the template argument, so each slot has its own function
            // and the refusal names which one was called.
            Entered().WrongVirtualSlot(Slot);
            return nullptr;
        }

        struct VirtualTable
        {
            void* slots[kVirtualSlots];

            // The index sequence expands to one assignment per slot, filling all of them before
            // the operation slot is set.
            VirtualTable() { Fill(std::make_index_sequence<kVirtualSlots>()); }

            template <std::size_t... Slots>
            void Fill(std::index_sequence<Slots...>)
            {
                ((slots[Slots] = reinterpret_cast<void*>(&WrongSlot<Slots>)), ...);
                // Set after the fold so that it overrides the refusing entry put there first.
                slots[kCallOperationSlot] = reinterpret_cast<void*>(&CallOperation);
            }
        };

        // Controllers answer their world accessor; other objects do not.
        struct ControllerTable : VirtualTable
        {
            // Starts from the full object table and adds only the world accessor.
            ControllerTable() { slots[kControllerWorldSlot] = reinterpret_cast<void*>(&ControllerWorld); }
        };

        // One table of each kind serves every object; NewObject and CreatePlayerController store
        // the address of its slots at offset 0.
        const VirtualTable g_objectTable;
        const ControllerTable g_controllerTable;

        GameCode MakeGameCode()
        {
            GameCode code{};
            auto engine = [&](GameFunction entry, auto fn) {
                // Engine functions are stored one below their enumerator value, actor functions at
                // their value.
                code.engine[static_cast<int>(entry) - 1] = reinterpret_cast<const void*>(fn);
            };
            engine(GameFunction::Allocate, &Allocate);
            engine(GameFunction::Realloc, &Realloc);
            engine(GameFunction::Free, &Free);
            engine(GameFunction::BlockSize, &BlockSize);
            engine(GameFunction::QuantizeSize, &QuantizeSize);
            engine(GameFunction::AppendChars, &AppendChars);
            engine(GameFunction::MakeName, &MakeName);
            engine(GameFunction::NameEntryCheck, &NameEntryCheck);
            auto actor = [&](GameActorFunction entry, auto fn) {
                code.actor[static_cast<int>(entry)] = reinterpret_cast<const void*>(fn);
            };
            actor(GameActorFunction::Spawn, &Spawn);
            actor(GameActorFunction::Destroy, &Destroy);
            actor(GameActorFunction::World, &ActorWorld);
            actor(GameActorFunction::PendingRemoval, &ActorPendingRemoval);
            return code;
        }
    }

    SimulatedGame& SimulatedGame::Get()
    {
        // A function-local static, built on the first call; the constructor below runs once per
        // process.
        static SimulatedGame game;
        return game;
    }

    SimulatedGame::SimulatedGame()
    {
        // Name index 0 is reserved for the empty text, so a zeroed GameName reads as no text and a
        // tag of index 0 counts as no tag.
        m_names.push_back(u"");
        m_nameIndex[u""] = 0;

        // The image comes first: LoadWorld below publishes the world through it.
        m_image = std::make_unique<SimulatedImage>(MakeGameCode());
        Platform::PublishMainImage(m_image->Base());

        // The cast takes the HostNameToString overload with the game's calling convention; both
        // host functions are copied as raw pointers into the host record at fixed offsets.
        void* hostNameToString = reinterpret_cast<void*>(
            static_cast<void(FARLINK_GAME_CALL*)(const GameName*, GameString*)>(&HostNameToString));
        void* hostFind = reinterpret_cast<void*>(&HostFindObjectByHash);
        std::memcpy(m_hostRecord + 24, &hostNameToString, sizeof(void*));
        std::memcpy(m_hostRecord + 40, &hostFind, sizeof(void*));

        // Root, actor, pawn, character, player character and local character form one chain; other
        // pawns and remote characters branch from pawn and character. Only classes with a nonzero
        // hash are registered and found by hash.
        m_rootClass = NewClass(0, nullptr, false);
        void* actorClass = NewClass(0, m_rootClass, false);
        void* pawnClass = NewClass(0, actorClass, false);
        void* characterClass = NewClass(0, pawnClass, false);
        void* playerCharacterClass = NewClass(kPlayerCharacter, characterClass, true);
        m_localCharacterClass = NewClass(0, playerCharacterClass, true);
        m_otherPawnClass = NewClass(0, pawnClass, true);
        m_remoteCharacterClass = NewClass(FullNameHash("BP_RemoteRider_C"), characterClass, true);
        // Each library class gets a default object, the only target libraryFunction accepts for
        // its functions.
        for (std::uint64_t library : {kCharacterLibrary, kGearLibrary, kTimeLibrary, kSeasonLibrary, kWeatherLibrary,
                                      kWidgetLibrary, kSeasonGlobal, kWorldBegin})
            NewClass(library, m_rootClass, true);

        LoadWorld();
        m_timeObject = NewObject(kObjectBytes, m_rootClass, true);
        m_seasonObject = NewObject(kObjectBytes, m_rootClass, true);
        m_weatherObject = NewObject(kWeatherBytes, m_rootClass, true);

        // Comes last because objectFunction handlers capture the time and season objects created
        // just above.
        RegisterEngineFunctions();
    }

    // Clears per-test state but keeps classes, registered functions, names, hash lookup counts and
    // the persistent time, season and weather objects. Clearing m_transient releases the old world
    // and every character, looks object and widget before LoadWorld makes a new world.
    void SimulatedGame::Reset()
    {
        m_actors.clear();
        m_destroyedActors.clear();
        m_worldControllers.clear();
        m_endedWorldObjects.clear();
        m_endedControllers.clear();
        m_transient.clear();
        LoadWorld();
        m_state = WorldState{};
        m_calls.clear();
        m_badCallReasons.clear();
        m_knobs = Knobs{};
        m_playerController = nullptr;
        // The allocator keeps its live blocks, so a leak from before a reset still shows in
        // LiveBlocks.
        m_allocator.ResetCounters();
        m_clientCalls = 0;
        m_image->RestorePatterns();
        SetField<std::uint64_t>(m_weatherObject, kWeatherPendingOffset, 0);
    }

    void SimulatedGame::LoadWorld()
    {
        // Worlds are transient, so Reset and KeepDestroyed-free storage of an old world go with
        // m_transient.
        m_world = NewObject(kObjectBytes, m_rootClass, false);
        m_image->SetWorldGlobal(m_world);
    }

    void SimulatedGame::EndWorld()
    {
        // Runs first so that writes into controllers ended earlier are caught before this world's
        // controllers join them.
        CheckEndedControllers();
        if (m_world == nullptr)
            return;
        std::vector<void*> ended;
        for (auto& [actor, state] : m_actors)
        {
            // Actors of other worlds and actors already destroyed are left as they are.
            if (state.world != m_world || state.destroyed)
                continue;
            state.destroyed = true;
            state.endedWithWorld = true;
            ended.push_back(actor);
        }
        // Apart from the loop: keeping one may let go of the oldest actor.
        for (void* actor : ended)
            KeepDestroyed(actor);
        // Widgets of this world go off screen and are remembered as ended, so Dispatch refuses
        // later calls on them.
        for (auto& [widget, state] : m_state.widgets)
        {
            if (state.world != m_world)
                continue;
            state.onScreen = false;
            m_endedWorldObjects.insert(widget);
        }
        m_endedWorldObjects.insert(m_world);
        for (void* controller : m_worldControllers)
        {
            m_endedWorldObjects.insert(controller);
            // The marker written into each widget input byte lets CheckEndedControllers spot any
            // later write by the client.
            for (std::size_t offset : kControllerWidgetBytes)
                SetField(controller, offset, kEndedControllerByte);
        }
        m_endedControllers.insert(m_endedControllers.end(), m_worldControllers.begin(), m_worldControllers.end());
        m_worldControllers.clear();
        // With no world, InCurrentWorld refuses with "while no world is loaded" and
        // IsPlayerController refuses every controller until LoadWorld.
        m_world = nullptr;
        m_playerController = nullptr;
        m_image->SetWorldGlobal(nullptr);
    }

    void SimulatedGame::CheckEndedControllers()
    {
        for (void* controller : m_endedControllers)
            for (std::size_t offset : kControllerWidgetBytes)
            {
                // A byte still holding the marker was not written since the world ended.
                if (Field<std::uint8_t>(controller, offset) == kEndedControllerByte)
                    continue;
                Refuse("write into byte " + HexOffset(offset) + " of the player controller of a world that has ended");
                // The marker is restored after the refusal, so each later write is reported once.
                SetField(controller, offset, kEndedControllerByte);
            }
    }

    void SimulatedGame::CountClientCall()
    {
        ++m_clientCalls;
        CheckEndedControllers();
    }

    void SimulatedGame::BeginWorld()
    {
        // Ending first means the old world's actors, widgets and controllers are refused from here
        // on.
        EndWorld();
        LoadWorld();
    }

    void* SimulatedGame::NewObject(std::size_t bytes, void* objectClass, bool persistent)
    {
        // Storage is rounded up to whole 8-byte words and value-initialized to zero. Persistent
        // storage lives as long as the game; transient storage is keyed by address so that
        // KeepDestroyed and Reset can release it.
        auto storage = std::make_unique<std::uint64_t[]>((bytes + 7) / 8);
        void* object = storage.get();
        if (persistent)
            m_persistent.push_back(std::move(storage));
        else
            m_transient.emplace(object, std::move(storage));
        // An object without a class gets no virtual table.
        const void* table = objectClass == nullptr ? nullptr : g_objectTable.slots;
        SetField(object, 0, table);
        SetField(object, kObjectClassOffset, objectClass);
        return object;
    }

    void* SimulatedGame::NewClass(std::uint64_t hash, void* base, bool withDefaultObject)
    {
        void* classObject = NewObject(kClassBytes, m_rootClass, true);
        SetField(classObject, 0, static_cast<const void*>(g_objectTable.slots));
        // Depth counts from the root at 0. The chain holds depth+1 entries: a copy of the base's
        // chain plus a pointer to this class's own chain field, e.g. root [root+off], actor
        // [root+off, actor+off]. Entries point at the chain field inside each class, not at its
        // start.
        const std::int32_t depth = base == nullptr ? 0 : Field<std::int32_t>(base, kClassDepthOffset) + 1;
        auto chain = std::make_unique<void*[]>(static_cast<std::size_t>(depth) + 1);
        if (base != nullptr)
            std::copy_n(Field<void**>(base, kClassBaseChainOffset), depth, chain.get());
        chain[static_cast<std::size_t>(depth)] = static_cast<std::uint8_t*>(classObject) + kClassBaseChainOffset;
        SetField(classObject, kClassBaseChainOffset, chain.get());
        SetField(classObject, kClassDepthOffset, depth);
        // The chain arrays are owned here; each class only holds a pointer into one.
        m_baseChains.push_back(std::move(chain));
        if (withDefaultObject)
            SetField(classObject, kClassDefaultObjectOffset, NewObject(kObjectBytes, classObject, true));
        if (hash != 0)
            Register(hash, classObject);
        return classObject;
    }

    void SimulatedGame::Register(std::uint64_t hash, void* object)
    {
        // A later registration under the same hash replaces the earlier object.
        m_objects[hash] = object;
    }

    void* SimulatedGame::HostFindObjectByHash(std::uint64_t hash)
    {
        SimulatedGame& game = Get();
        game.CountClientCall();
        // Lookups are counted per hash even when nothing is registered under it.
        ++game.m_lookups[hash];
        return game.Object(hash);
    }

    void SimulatedGame::HostNameToString(const GameName* name, GameString* out)
    {
        SimulatedGame& game = Get();
        game.CountClientCall();
        const std::u16string text = game.NameText(*name);
        // A name without text leaves *out as it was; otherwise it is overwritten with a newly
        // allocated string, or an empty one if allocation fails.
        if (!text.empty())
            *out = game.AllocateString(text);
    }

    int SimulatedGame::LookupCount(std::uint64_t hash) const
    {
        auto found = m_lookups.find(hash);
        return found != m_lookups.end() ? found->second : 0;
    }

    void* SimulatedGame::Object(std::uint64_t hash) const
    {
        auto found = m_objects.find(hash);
        return found != m_objects.end() ? found->second : nullptr;
    }

    void* SimulatedGame::DefaultObject(std::uint64_t classHash) const
    {
        void* classObject = Object(classHash);
        // Null for an unknown hash or a class made without a default object.
        return classObject != nullptr ? Field<void*>(classObject, kClassDefaultObjectOffset) : nullptr;
    }

    void* SimulatedGame::CreateCharacter(const GameVector& position, std::uint8_t gender, std::uint8_t house,
                                         void* characterClass)
    {
        // Both the character and its looks object are transient; the actor state records the world
        // current at creation, which EndWorld later matches on.
        void* character = NewObject(kCharacterBytes, characterClass != nullptr ? characterClass : m_localCharacterClass,
                                    false);
        void* looks = NewObject(kLooksBytes, m_rootClass, false);
        SetField(looks, kLooksGenderOffset, gender);
        SetField(character, kCharacterLooksOffset, looks);
        SetField(character, kCharacterWalkStateOffset, kWalkState);
        SetField(character, kCharacterRunStateOffset, kRunState);
        ActorState& state = m_actors[character];
        state.position = position;
        state.house = house;
        state.world = m_world;
        return character;
    }

    void* SimulatedGame::CreatePlayerController(void* pawn)
    {
        void* controller = NewObject(kControllerBytes, m_rootClass, false);
        // The controller table replaces the object table so that this object answers the world
        // accessor slot.
        SetField(controller, 0, static_cast<const void*>(g_controllerTable.slots));
        SetField(controller, kControllerPawnOffset, pawn);
        // The newest controller becomes the player's; earlier ones still end with the world.
        m_playerController = controller;
        m_worldControllers.push_back(controller);
        return controller;
    }

    ActorState& SimulatedGame::Actor(void* actor)
    {
        // at throws std::out_of_range for an unknown pointer, so callers check IsActor first.
        return m_actors.at(actor);
    }

    void SimulatedGame::RegisterFunction(std::uint64_t hash, std::uint16_t recordBytes, Handler handler)
    {
        // The function object is a plain persistent object; its address is what Dispatch looks up
        // and its hash is what the client finds it by.
        void* function = NewObject(kObjectBytes, m_rootClass, true);
        m_functions[function] = Function{hash, recordBytes, std::move(handler)};
        Register(hash, function);
    }

    void* SimulatedGame::RegisterWidgetClass(std::uint64_t hash)
    {
        void* widgetClass = NewClass(hash, m_rootClass, true);
        m_widgetClasses.push_back(widgetClass);
        return widgetClass;
    }

    GameName SimulatedGame::Name(const std::u16string& text)
    {
        // Interning: the same text always gets the same index, and the first new text after the
        // empty one gets 1.
        auto [found, added] = m_nameIndex.emplace(text, static_cast<std::uint32_t>(m_names.size()));
        if (added)
            m_names.push_back(text);
        return GameName{found->second, 0};
    }

    std::u16string SimulatedGame::NameText(GameName name) const
    {
        // Only the index is used; an index never handed out reads as empty text.
        return name.index < m_names.size() ? m_names[name.index] : std::u16string();
    }

    std::vector<EngineCallLog> SimulatedGame::CallsOf(std::uint64_t functionHash) const
    {
        std::vector<EngineCallLog> calls;
        for (const EngineCallLog& call : m_calls)
            if (call.functionHash == functionHash)
                calls.push_back(call);
        return calls;
    }

    GameString SimulatedGame::AllocateString(const std::u16string& text)
    {
        GameString string;
        // The count includes the terminator. E.g. "abc" takes 4 units, 8 bytes; binned rounding
        // makes 16 bytes, so the capacity is 8 units.
        const auto units = static_cast<std::int32_t>(text.size() + 1);
        const std::int32_t capacity = m_allocator.RoundedCapacity(units, kStringUnitBytes);
        string.data = static_cast<char16_t*>(
            m_allocator.Realloc(nullptr, static_cast<std::uint64_t>(capacity) * kStringUnitBytes));
        // A failed allocation gives an empty string with null data and count 0.
        if (string.data == nullptr)
            return GameString{};
        std::memcpy(string.data, text.c_str(), static_cast<std::size_t>(units) * kStringUnitBytes);
        string.count = units;
        string.capacity = capacity;
        return string;
    }

    bool SimulatedGame::CheckBlock(const void* data, std::int32_t count, std::int32_t capacity,
                                   std::size_t elementBytes, const std::string& what)
    {
        // Shape first: no negative count, no count past capacity, and null data only for an empty
        // block.
        if (count < 0 || count > capacity || (data == nullptr && count != 0))
        {
            Refuse(what + " with count " + std::to_string(count) + " and capacity " + std::to_string(capacity));
            return false;
        }
        // Then the capacity must be one the rounding gives, backed by a live block asked for
        // exactly that size.
        if (!m_allocator.HoldsRoundedCapacity(data, capacity, elementBytes))
        {
            Refuse(what + " whose capacity " + std::to_string(capacity) + " is not the allocator's rounding for " +
                   std::to_string(elementBytes) + "-byte elements of a block that size");
            return false;
        }
        return true;
    }

    bool SimulatedGame::CheckString(const GameString& string, const std::string& what)
    {
        return CheckBlock(string.data, string.count, string.capacity, kStringUnitBytes, what);
    }

    std::u16string SimulatedGame::StringText(const GameString& string)
    {
        // The count includes the terminator, so the text is count-1 units; a null or empty string
        // gives empty text.
        if (string.count <= 0 || string.data == nullptr)
            return std::u16string();
        return std::u16string(string.data, static_cast<std::size_t>(string.count - 1));
    }

    // The game's callers reserve the room first; an append that would have
    // to grow the string is refused, not grown, so that a reserve one unit
    // short shows.
    void SimulatedGame::AppendChars(GameString* string, const char16_t* units, std::int32_t count)
    {
        // A negative count is ignored without a refusal; a string that fails CheckString is
        // refused there.
        if (count < 0 || !CheckString(*string, "append to a string"))
            return;
        const std::int32_t old = string->count;
        // An empty string has no terminator yet, so it is counted as one. E.g. "ab" has count 3;
        // appending 2 units wants 5, copies over the terminator at index 2 and writes a new one at
        // index 4.
        const std::int32_t wanted = (old != 0 ? old : 1) + count;
        if (wanted > string->capacity)
        {
            Refuse("append of " + std::to_string(count) + " units to a string of count " + std::to_string(old) +
                   " without room reserved (capacity " + std::to_string(string->capacity) + ")");
            return;
        }
        std::memcpy(string->data + (old != 0 ? old - 1 : 0), units, static_cast<std::size_t>(count) * kStringUnitBytes);
        string->data[wanted - 1] = 0;
        string->count = wanted;
    }

    void SimulatedGame::Dispatch(void* target, void* function, void* record)
    {
        // The function argument must be the address of an object made by RegisterFunction.
        auto found = m_functions.find(function);
        if (found == m_functions.end())
        {
            Refuse("call of an unknown function object");
            return;
        }
        // Refused calls are not logged; calls refused inside a handler are logged.
        if (OfEndedWorld(target))
        {
            Refuse(m_state.widgets.count(target) != 0
                       ? "call on a widget of a world that has ended"
                       : "call on the world object or a player controller of a world that has ended");
            return;
        }
        auto bytes = static_cast<std::uint8_t*>(record);
        const Function& entry = found->second;
        // The record is copied before and after the handler, so tests see both what the client
        // sent and what it got back.
        EngineCallLog log{entry.hash, target, std::vector<std::uint8_t>(bytes, bytes + entry.recordBytes), {}};
        entry.handler(target, bytes);
        log.returned.assign(bytes, bytes + entry.recordBytes);
        m_calls.push_back(std::move(log));
    }

    void* SimulatedGame::Realloc(void* pointer, std::uint64_t bytes, std::uint32_t alignment)
    {
        // A refused reallocation leaves the old block live.
        if (alignment != kAllocatorAlignment)
        {
            Refuse("reallocation with alignment " + std::to_string(alignment));
            return nullptr;
        }
        return m_allocator.Realloc(pointer, bytes);
    }

    std::uint64_t SimulatedGame::QuantizeSize(std::uint64_t bytes, std::uint32_t alignment)
    {
        // A wrong alignment is refused but still answered with the rounded size.
        if (alignment != kAllocatorAlignment)
            Refuse("size rounding with alignment " + std::to_string(alignment));
        return m_allocator.QuantizeSize(bytes);
    }

    GameName* SimulatedGame::MakeName(GameName* out, const char16_t* text, std::int32_t mode)
    {
        // The checks run in order; the first that fails is refused and out is returned unchanged.
        if (mode != kNameMode)
            Refuse("name made with mode " + std::to_string(mode));
        else if (out->index != 0)
            Refuse("name made into a name whose first 32 bits are not cleared");
        else if (text != nullptr && std::char_traits<char16_t>::length(text) > kLongestNameUnits)
            Refuse("name made of a text longer than " + std::to_string(kLongestNameUnits) + " units");
        else
            *out = Name(text);
        return out;
    }

    void SimulatedGame::WrongVirtualSlot(std::size_t slot)
    {
        Refuse("virtual slot " + std::to_string(slot) + " called");
    }

    void* SimulatedGame::Spawn(void* world, const GameTransform* transform, const GameName* typeName,
                               const GameString* appearance, std::uint32_t mode, std::uint32_t flags,
                               std::uint8_t c, std::uint8_t d, void* e, std::uint8_t f, void* g)
    {
        // Checked before anything is dereferenced: a caller with the wrong
        // convention leaves other values here.
        if (!InCurrentWorld(world, "spawn"))
            return nullptr;
        // The 32-bit values are compared as signed, and each byte argument only at its own width.
        if (static_cast<std::int32_t>(mode) != kSpawnMode || static_cast<std::int32_t>(flags) != kSpawnFlags ||
            c != 0 || d != 1 || e != nullptr || f != 0 || g != nullptr)
        {
            Refuse("spawn with other constant arguments than (2, 0, false, true, null, false, null)");
            return nullptr;
        }
        // The transform must be aligned for GameTransform before it is copied below.
        if (transform == nullptr || reinterpret_cast<std::uintptr_t>(transform) % alignof(GameTransform) != 0 ||
            typeName == nullptr || appearance == nullptr)
        {
            Refuse("spawn without an aligned transform, a type name and an appearance");
            return nullptr;
        }
        if (!CheckString(*appearance, "spawn appearance"))
            return nullptr;
        // A type the game does not know is refused without being recorded; any other spawn is
        // recorded, with or without a result.
        SpawnCall call{world, *transform, NameText(*typeName), StringText(*appearance), static_cast<std::int32_t>(mode),
                       static_cast<std::int32_t>(flags), c != 0, d != 0, e, f != 0, g, nullptr};
        if (call.typeName != kRemoteCharacterTypeName)
        {
            Refuse("spawn of a type the game does not know");
            return nullptr;
        }
        // With the knob set, the spawn is recorded with a null result, which SessionTrace skips.
        if (!m_knobs.spawnReturnsNull)
        {
            const GameVector position{call.transform.translation[0], call.transform.translation[1],
                                      call.transform.translation[2]};
            // The remote character stands at the transform's translation with gender 0 and house
            // 0; rotation and scale are not applied.
            call.result = CreateCharacter(position, 0, 0, m_remoteCharacterClass);
        }
        m_state.spawns.push_back(call);
        return call.result;
    }

    bool SimulatedGame::Destroy(void* actor, std::uint8_t a, std::uint8_t b)
    {
        // Recorded before any check, so refused destroys appear in the state too.
        m_state.destroys.push_back(DestroyCall{actor, a != 0, b != 0});
        if (!IsActor(actor))
        {
            Refuse("destroy of an object that is no actor");
            return false;
        }
        if (a != 1 || b != 0)
        {
            Refuse("destroy with other flags than (true, false)");
            return false;
        }
        if (Actor(actor).destroyed)
        {
            Refuse("destroy of an actor already destroyed" + GoneWith(Actor(actor)));
            return false;
        }
        Actor(actor).destroyed = true;
        // The actor stays known for a while, so a second destroy is refused as already destroyed
        // instead of as no actor.
        KeepDestroyed(actor);
        return true;
    }

    void SimulatedGame::KeepDestroyed(void* actor)
    {
        // A first-in, first-out queue: once it holds more than kDestroyedActorsKept, the oldest
        // actor is let go.
        m_destroyedActors.push_back(actor);
        if (m_destroyedActors.size() <= kDestroyedActorsKept)
            return;
        void* oldest = m_destroyedActors.front();
        m_destroyedActors.pop_front();
        // The looks pointer is read before the character's storage is erased; a character whose
        // looks were removed holds null, which matches nothing.
        m_transient.erase(Field<void*>(oldest, kCharacterLooksOffset));
        m_transient.erase(oldest);
        // After this the pointer is no actor: ActorPendingRemoval answers true and SessionTrace
        // reports the despawn.
        m_actors.erase(oldest);
    }

    bool SimulatedGame::Finite(const GameVector& values, const char* call)
    {
        // Checks all three components; one NaN or infinity refuses the whole call.
        if (std::isfinite(values.x) && std::isfinite(values.y) && std::isfinite(values.z))
            return true;
        Refuse(std::string(call) + " with a value that is not finite");
        return false;
    }

    bool SimulatedGame::KnownSeason(std::uint8_t season)
    {
        // Seasons run from 0 to kSeasons-1.
        if (season < kSeasons)
            return true;
        Refuse("season " + std::to_string(season) + " set");
        return false;
    }

    void SimulatedGame::Refuse(std::string reason)
    {
        // Only records the reason; each caller returns its own failure value.
        m_badCallReasons.push_back(std::move(reason));
    }

    bool SimulatedGame::InCurrentWorld(void* world, const char* call)
    {
        // A null world never matches, even while no world is loaded.
        if (world != nullptr && world == m_world)
            return true;
        if (m_world == nullptr)
            Refuse(std::string(call) + " while no world is loaded");
        else
            Refuse(std::string(call) + " in a world that " + (OfEndedWorld(world) ? "has ended" : "is not the current one"));
        return false;
    }

    bool SimulatedGame::IsPlayerController(void* controller, const char* call)
    {
        // m_playerController is null after EndWorld, so every controller is refused then.
        if (controller != nullptr && controller == m_playerController)
            return true;
        Refuse(std::string(call) + " with a controller that is not the player's" +
               (OfEndedWorld(controller) ? " (of a world that has ended)" : ""));
        return false;
    }

    std::uint8_t SimulatedGame::Truth(bool value) const
    {
        // True is whatever byte m_state.trueByte holds, not necessarily 1.
        return value ? m_state.trueByte : 0;
    }

    void SimulatedGame::SetCharacterSpeed(void* character, float speed)
    {
        // Writes the same speed field that DriveCharacter updates.
        SetField(character, kCharacterSpeedOffset, speed);
    }

    void SimulatedGame::RemoveLooksObject(void* character)
    {
        // The looks object stays in m_transient until Reset; KeepDestroyed can no longer find it
        // through the character.
        SetField<void*>(character, kCharacterLooksOffset, nullptr);
    }

    void SimulatedGame::RegisterEngineFunctions()
    {
        // A member function of an actor: refused (and counted) on anything else.
        auto actorFunction = [this](std::uint64_t hash, std::uint16_t bytes,
                                    std::function<void(ActorState&, void*, std::uint8_t*)> body) {
            // The actor must be known and not destroyed; either failure refuses the call before
            // the body runs.
            RegisterFunction(hash, bytes, [this, body](void* target, std::uint8_t* record) {
                if (!IsActor(target))
                {
                    Refuse("actor function called on an object that is no actor");
                    return;
                }
                if (Actor(target).destroyed)
                {
                    Refuse("actor function called on a destroyed actor" + GoneWith(Actor(target)));
                    return;
                }
                body(Actor(target), target, record);
            });
        };
        // A library function: called on its class's default object only.
        auto libraryFunction = [this](std::uint64_t classHash, std::uint64_t hash, std::uint16_t bytes,
                                      std::function<void(std::uint8_t*)> body) {
            // The target must be the default object of the class registered under classHash; an
            // unregistered class has none, so its functions are always refused.
            RegisterFunction(hash, bytes, [this, classHash, body](void* target, std::uint8_t* record) {
                if (target == nullptr || target != DefaultObject(classHash))
                {
                    Refuse("library function called on an object that is not its class's default object");
                    return;
                }
                body(record);
            });
        };
        // A member function of one particular object.
        auto objectFunction = [this](void* object, std::uint64_t hash, std::uint16_t bytes,
                                     std::function<void(std::uint8_t*)> body) {
            // The target must be the one object captured at registration.
            RegisterFunction(hash, bytes, [this, object, body](void* target, std::uint8_t* record) {
                if (target != object)
                {
                    Refuse("member function called on another object");
                    return;
                }
                body(record);
            });
        };
        // A library function whose first record field is the character.
        auto characterLibrary = [this, libraryFunction](std::uint64_t classHash, std::uint64_t hash,
                                                        std::uint16_t bytes,
                                                        std::function<void(ActorState&, std::uint8_t*)> body) {
            libraryFunction(classHash, hash, bytes, [this, body](std::uint8_t* record) {
                // The character pointer is read from the record's first field rather than from the
                // call's target.
                void* character = In<void*>(record, 0);
                if (!IsActor(character))
                {
                    Refuse("character library function given an object that is no character");
                    return;
                }
                if (Actor(character).destroyed)
                {
                    Refuse("character library function given a destroyed character" + GoneWith(Actor(character)));
                    return;
                }
                body(Actor(character), record);
            });
        };

        namespace R = Records;
        actorFunction(R::ReadActorPosition::kHash, R::ReadActorPosition::kBytes,
                      [](ActorState& actor, void*, std::uint8_t* record) {
                          // The handlers only read and write the actor state and the record; no
                          // movement is simulated.
                          Out(record, R::ReadActorPosition::kPosition, actor.position);
                      });
        actorFunction(R::ReadActorRotation::kHash, R::ReadActorRotation::kBytes,
                      [](ActorState& actor, void*, std::uint8_t* record) {
                          Out(record, R::ReadActorRotation::kRotation, actor.rotation);
                      });
        actorFunction(R::PlaceActor::kHash, R::PlaceActor::kBytes, [this](ActorState& actor, void*, std::uint8_t* record) {
            using F = R::PlaceActor;
            // A non-finite position leaves the actor and the result byte untouched.
            if (!Finite(In<GameVector>(record, F::kPosition), "placing"))
                return;
            actor.position = In<GameVector>(record, F::kPosition);
            actor.lastSweep = In<std::uint8_t>(record, F::kSweep) != 0;
            actor.lastTeleport = In<std::uint8_t>(record, F::kTeleport) != 0;
            // The engine fills the hit record; its last byte shows the copy back.
            record[F::kHit + R::kHitRecordBytes - 1] = 0x7E;
            // The result is the true byte, whatever it is set to.
            Out(record, F::kResult, m_state.trueByte);
        });
        actorFunction(R::TurnActor::kHash, R::TurnActor::kBytes, [this](ActorState& actor, void*, std::uint8_t* record) {
            using F = R::TurnActor;
            const GameRotation rotation = In<GameRotation>(record, F::kRotation);
            // The three rotation components are checked as one vector.
            if (!Finite(GameVector{rotation.pitch, rotation.yaw, rotation.roll}, "turning"))
                return;
            actor.rotation = rotation;
            actor.lastTeleport = In<std::uint8_t>(record, F::kTeleport) != 0;
            Out(record, F::kResult, m_state.trueByte);
        });
        actorFunction(R::DriveCharacter::kHash, R::DriveCharacter::kBytes,
                      [this](ActorState& actor, void* target, std::uint8_t* record) {
                          using F = R::DriveCharacter;
                          const GameVector direction = In<GameVector>(record, F::kDirection);
                          // Speed and the three direction components are checked as two vectors;
                          // any non-finite one refuses the call.
                          if (!Finite(GameVector{In<float>(record, F::kSpeed), direction.x, direction.y}, "driving") ||
                              !Finite(GameVector{direction.z, 0, 0}, "driving"))
                              return;
                          actor.driveSpeed = In<float>(record, F::kSpeed);
                          actor.driveDirection = In<GameVector>(record, F::kDirection);
                          ++actor.driveCalls;
                          // The speed also goes into the character's own field, where
                          // SetCharacterSpeed writes.
                          SetField(target, kCharacterSpeedOffset, actor.driveSpeed);
                      });
        actorFunction(R::SwitchMovementState::kHash, R::SwitchMovementState::kBytes,
                      [](ActorState& actor, void*, std::uint8_t* record) {
                          using F = R::SwitchMovementState;
                          actor.movementState = In<std::uint64_t>(record, F::kState);
                          actor.movementFlag = In<std::uint8_t>(record, F::kFlag) != 0;
                      });

        characterLibrary(kCharacterLibrary, R::GetCharacterTag::kHash, R::GetCharacterTag::kBytes,
                         [this](ActorState& actor, std::uint8_t* record) {
                             using F = R::GetCharacterTag;
                             // Index 0 means untagged; the name field is written only for a tagged
                             // character.
                             const bool tagged = actor.tag.index != 0;
                             if (tagged)
                                 Out(record, F::kName, actor.tag);
                             Out(record, F::kResult, Truth(tagged));
                         });
        characterLibrary(kCharacterLibrary, R::GetPlayerHouse::kHash, R::GetPlayerHouse::kBytes,
                         [](ActorState& actor, std::uint8_t* record) {
                             Out(record, R::GetPlayerHouse::kResult, actor.house);
                         });

        characterLibrary(kGearLibrary, R::GetGearEntries::kHash, R::GetGearEntries::kBytes,
                         [this](ActorState& actor, std::uint8_t* record) {
                             GameArray<GameGearEntry> entries;
                             const auto count = static_cast<std::int32_t>(actor.gear.size());
                             // With no gear the result is an empty array and nothing is allocated.
                             if (count != 0)
                             {
                                 // Room to spare, as a growing array has: count and capacity differ.
                                 const std::int32_t capacity = m_allocator.RoundedCapacity(count + 3, sizeof(GameGearEntry));
                                 entries.data = static_cast<GameGearEntry*>(m_allocator.Realloc(
                                     nullptr, static_cast<std::uint64_t>(capacity) * sizeof(GameGearEntry)));
                                 std::copy(actor.gear.begin(), actor.gear.end(), entries.data);
                                 entries.count = count;
                                 entries.capacity = capacity;
                             }
                             Out(record, R::GetGearEntries::kResult, entries);
                         });
        libraryFunction(kGearLibrary, R::ResolveGearId::kHash, R::ResolveGearId::kBytes, [this](std::uint8_t* record) {
            using F = R::ResolveGearId;
            const GameString text = In<GameString>(record, F::kText);
            // A malformed string is refused; a tag and slot with no id leave the result untouched.
            if (!CheckString(text, "gear id lookup"))
                return;
            const std::u16string tag = StringText(text);
            auto found = m_state.gearIds.find({tag, In<std::uint8_t>(record, F::kSlot)});
            if (found == m_state.gearIds.end())
                return;
            // Always terminated, so an empty id comes back as a lone terminator.
            Out(record, F::kResult, AllocateString(found->second));
        });
        characterLibrary(kGearLibrary, R::AddGearEntry::kHash, R::AddGearEntry::kBytes,
                         [this](ActorState& actor, std::uint8_t* record) {
                             using F = R::AddGearEntry;
                             // Entries are appended without a duplicate check; the result only
                             // echoes the flag as the true byte or 0.
                             actor.gear.push_back(In<GameGearEntry>(record, F::kEntry));
                             Out(record, F::kResult, Truth(In<std::uint8_t>(record, F::kFlag) != 0));
                         });
        characterLibrary(kGearLibrary, R::RemoveGearSlot::kHash, R::RemoveGearSlot::kBytes,
                         [this](ActorState& actor, std::uint8_t* record) {
                             using F = R::RemoveGearSlot;
                             const auto slot = In<std::uint8_t>(record, F::kSlot);
                             const auto before = actor.gear.size();
                             // Removes every entry in the slot; the result is true only if at
                             // least one was removed.
                             actor.gear.erase(std::remove_if(actor.gear.begin(), actor.gear.end(),
                                                             [slot](const GameGearEntry& entry) { return entry.slot == slot; }),
                                              actor.gear.end());
                             Out(record, F::kResult, Truth(actor.gear.size() != before));
                         });

        libraryFunction(kTimeLibrary, R::GetTimeObject::kHash, R::GetTimeObject::kBytes, [this](std::uint8_t* record) {
            // The knob lets a test make the time object lookup answer null.
            Out(record, 0, m_knobs.noTimeObject ? nullptr : m_timeObject);
        });
        libraryFunction(kTimeLibrary, R::GetClientStateByte::kHash, R::GetClientStateByte::kBytes,
                        [this](std::uint8_t* record) { Out(record, 0, m_state.clientStateByte); });
        libraryFunction(kTimeLibrary, R::GetMonth::kHash, R::GetMonth::kBytes,
                        [this](std::uint8_t* record) { Out(record, 0, m_state.month); });
        libraryFunction(kTimeLibrary, R::GetDay::kHash, R::GetDay::kBytes,
                        [this](std::uint8_t* record) { Out(record, 0, m_state.day); });
        libraryFunction(kTimeLibrary, R::GetYear::kHash, R::GetYear::kBytes,
                        [this](std::uint8_t* record) { Out(record, 0, m_state.year); });
        objectFunction(m_timeObject, R::SetTimeAndDate::kHash, R::SetTimeAndDate::kBytes, [this](std::uint8_t* record) {
            using F = R::SetTimeAndDate;
            const std::int32_t hour = In<std::int32_t>(record, F::kHour);
            const std::int32_t minute = In<std::int32_t>(record, F::kMinute);
            const std::int32_t second = In<std::int32_t>(record, F::kSecond);
            // Only hour, minute and second are range-checked; day, month and year are stored as
            // given. A refused call changes none of the six.
            if (hour < 0 || hour >= kHoursPerDay || minute < 0 || minute >= kMinutesPerHour || second < 0 ||
                second >= kMinutesPerHour)
            {
                Refuse("time of day " + std::to_string(hour) + ":" + std::to_string(minute) + ":" +
                       std::to_string(second) + " set");
                return;
            }
            m_state.hour = In<std::int32_t>(record, F::kHour);
            m_state.minute = In<std::int32_t>(record, F::kMinute);
            m_state.second = In<std::int32_t>(record, F::kSecond);
            m_state.day = In<std::int32_t>(record, F::kDay);
            m_state.month = In<std::int32_t>(record, F::kMonth);
            m_state.year = In<std::int32_t>(record, F::kYear);
        });
        libraryFunction(kSeasonGlobal, R::SetSeasonGlobal::kHash, R::SetSeasonGlobal::kBytes,
                        [this](std::uint8_t* record) {
                            // The season is the record's first byte; an unknown one is refused and
                            // the old season kept.
                            if (KnownSeason(record[0]))
                                m_state.globalSeason = record[0];
                        });
        libraryFunction(kSeasonLibrary, R::GetSeasonObject::kHash, R::GetSeasonObject::kBytes,
                        [this](std::uint8_t* record) { Out(record, 0, m_seasonObject); });
        objectFunction(m_seasonObject, R::SetSeason::kHash, R::SetSeason::kBytes, [this](std::uint8_t* record) {
            if (KnownSeason(record[0]))
                m_state.objectSeason = record[0];
        });
        libraryFunction(kWeatherLibrary, R::GetWeatherObject::kHash, R::GetWeatherObject::kBytes,
                        [this](std::uint8_t* record) {
                            using F = R::GetWeatherObject;
                            // Lookups outside the current world are refused; the knob leaves the
                            // object field unwritten.
                            if (!InCurrentWorld(In<void*>(record, F::kWorld), "weather lookup"))
                                return;
                            if (!m_knobs.noWeatherObject)
                                Out(record, F::kObject, m_weatherObject);
                        });
        libraryFunction(kWeatherLibrary, R::SetWeather::kHash, R::SetWeather::kBytes, [this](std::uint8_t* record) {
            using F = R::SetWeather;
            if (!InCurrentWorld(In<void*>(record, F::kWorld), "weather change"))
                return;
            // The weather is stored as text, so a name index never handed out reads as empty.
            m_state.weather = NameText(In<GameName>(record, F::kName));
            m_state.weatherFlag = In<std::uint8_t>(record, F::kFlag) != 0;
            // A weather change leaves a transition pending that the client clears.
            SetField<std::uint64_t>(m_weatherObject, kWeatherPendingOffset, 0xC0FFEE);
        });

        libraryFunction(kWidgetLibrary, R::NewWidget::kHash, R::NewWidget::kBytes, [this](std::uint8_t* record) {
            using F = R::NewWidget;
            void* widgetClass = In<void*>(record, F::kClass);
            // The world is checked before the class; an unknown class or the knob leaves the
            // result unwritten without a refusal.
            if (!InCurrentWorld(In<void*>(record, F::kWorld), "widget creation"))
                return;
            if (std::find(m_widgetClasses.begin(), m_widgetClasses.end(), widgetClass) == m_widgetClasses.end() ||
                m_knobs.newWidgetReturnsNull)
                return;
            void* widget = NewObject(kObjectBytes, widgetClass, false);
            // The owner is the controller from the record, as given; the widget belongs to the
            // current world until EndWorld.
            WidgetState& state = m_state.widgets[widget] = WidgetState{widgetClass, In<void*>(record, F::kController)};
            state.world = m_world;
            m_state.createdWidgets.push_back(widget);
            Out(record, F::kResult, widget);
        });
        auto widgetFunction = [this](std::uint64_t hash, std::uint16_t bytes,
                                     std::function<void(WidgetState&, void*, std::uint8_t*)> body) {
            // Only objects made by NewWidget are widgets; ended-world widgets never get here
            // because Dispatch refuses them first.
            RegisterFunction(hash, bytes, [this, body](void* target, std::uint8_t* record) {
                auto found = m_state.widgets.find(target);
                if (found == m_state.widgets.end())
                {
                    Refuse("widget function called on an object that is no widget");
                    return;
                }
                body(found->second, target, record);
            });
        };
        widgetFunction(R::ShowWidget::kHash, R::ShowWidget::kBytes, [](WidgetState& widget, void*, std::uint8_t* record) {
            // Showing sets the z-order from the record; detaching below only takes the widget off
            // screen.
            widget.onScreen = true;
            widget.zOrder = In<std::int32_t>(record, R::ShowWidget::kZOrder);
        });
        widgetFunction(R::GetWidgetOwner::kHash, R::GetWidgetOwner::kBytes,
                       [](WidgetState& widget, void*, std::uint8_t* record) { Out(record, 0, widget.owner); });
        widgetFunction(R::DetachWidget::kHash, R::DetachWidget::kBytes,
                       [](WidgetState& widget, void*, std::uint8_t*) { widget.onScreen = false; });
        libraryFunction(kWidgetLibrary, R::InputToWidget::kHash, R::InputToWidget::kBytes, [this](std::uint8_t* record) {
            using F = R::InputToWidget;
            // Input changes are accepted only for the current player controller.
            if (!IsPlayerController(In<void*>(record, F::kController), "input to a widget"))
                return;
            m_state.inputOwner = In<void*>(record, F::kWidget);
            m_state.inputFlag = In<std::uint8_t>(record, F::kFlag) != 0;
        });
        libraryFunction(kWidgetLibrary, R::InputToGame::kHash, R::InputToGame::kBytes, [this](std::uint8_t* record) {
            if (!IsPlayerController(In<void*>(record, R::InputToGame::kController), "input to the game"))
                return;
            // A null owner means input goes to the game.
            m_state.inputOwner = nullptr;
        });

        libraryFunction(kWorldBegin, R::WorldBegin::kHash, R::WorldBegin::kBytes, [this](std::uint8_t* record) {
            using F = R::WorldBegin;
            WorldBeginCall call;
            call.value = In<std::uint64_t>(record, F::kValue);
            const GameString text1 = In<GameString>(record, F::kText1);
            const GameString text2 = In<GameString>(record, F::kText2);
            // Both strings are checked before anything is recorded, so a bad one records no call.
            if (!CheckString(text1, "world begin") || !CheckString(text2, "world begin"))
                return;
            call.text1 = StringText(text1);
            call.block1 = In<std::array<std::uint8_t, 12>>(record, F::kBlock1);
            call.block2 = In<std::array<std::uint8_t, 12>>(record, F::kBlock2);
            call.flag = record[F::kFlag];
            call.text2 = StringText(text2);
            m_state.worldBegins.push_back(call);
            // The flag goes back one higher, wrapping 255 to 0, so the record that returns differs
            // from the one sent.
            record[F::kFlag] = static_cast<std::uint8_t>(call.flag + 1);
            Out(record, F::kResult, m_state.worldBeginResult);
        });
    }
}
