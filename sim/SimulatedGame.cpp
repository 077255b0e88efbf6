#include "sim/SimulatedGame.h"

#include "platform/MainImage.h"

#include <algorithm>
#include <utility>

namespace Farlink::Sim
{
    namespace
    {
        constexpr std::size_t kVirtualSlots = 128;
        constexpr std::size_t kClassBytes = 0x200;
        constexpr std::size_t kObjectBytes = 0x200;
        constexpr std::size_t kControllerBytes = 0x500;
        constexpr std::size_t kCharacterBytes = 0x1B00;
        constexpr std::size_t kLooksBytes = 0x100;
        constexpr std::size_t kWeatherBytes = 0xAB0;

        using namespace ClassHash;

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

        SimulatedGame& Game()
        {
            return SimulatedGame::Get();
        }

        // The game's functions behind the image's thunks, with the game's
        // calling convention: a caller using another one hands them its
        // arguments in the wrong registers and stack slots, which the checks
        // below refuse before anything is dereferenced.
        void* FARLINK_GAME_CALL Allocate(std::uint64_t bytes, std::uint32_t alignment)
        {
            return Game().Realloc(nullptr, bytes, alignment);
        }
        void* FARLINK_GAME_CALL Realloc(void* pointer, std::uint64_t bytes, std::uint32_t alignment)
        {
            return Game().Realloc(pointer, bytes, alignment);
        }
        void FARLINK_GAME_CALL Free(void* pointer)
        {
            Game().Allocator().Free(pointer);
        }
        std::uint64_t FARLINK_GAME_CALL BlockSize(const void* pointer)
        {
            return Game().Allocator().BlockSize(pointer);
        }
        std::uint64_t FARLINK_GAME_CALL QuantizeSize(std::uint64_t bytes, std::uint32_t alignment)
        {
            return Game().QuantizeSize(bytes, alignment);
        }
        void FARLINK_GAME_CALL AppendChars(GameString* string, const char16_t* units, std::int32_t count)
        {
            Game().AppendChars(string, units, count);
        }
        GameName* FARLINK_GAME_CALL MakeName(GameName* out, const char16_t* text, std::int32_t mode)
        {
            return Game().MakeName(out, text, mode);
        }
        bool FARLINK_GAME_CALL NameEntryCheck(const std::int32_t* entry)
        {
            return Game().NameText(GameName{static_cast<std::uint32_t>(entry[0]), 0}).size() != 0;
        }
        // The i32 and bool arguments are read at their own width: the
        // convention leaves the rest of their register or stack slot open.
        void* FARLINK_GAME_CALL Spawn(void* world, const GameTransform* transform, const GameName* typeName,
                                      const GameString* appearance, std::uint32_t mode, std::uint32_t flags,
                                      std::uint8_t c, std::uint8_t d, void* e, std::uint8_t f, void* g)
        {
            return Game().Spawn(world, transform, typeName, appearance, mode, flags, c, d, e, f, g);
        }
        bool FARLINK_GAME_CALL Destroy(void* actor, std::uint8_t a, std::uint8_t b)
        {
            return Game().Destroy(actor, a, b);
        }
        void* FARLINK_GAME_CALL ActorWorld(void* actor)
        {
            return Game().IsActor(actor) ? Game().World() : nullptr;
        }
        bool FARLINK_GAME_CALL ActorPendingRemoval(void* actor)
        {
            return !Game().IsActor(actor) || Game().Actor(actor).destroyed;
        }

        // Virtual operations shared by every simulated object.
        void FARLINK_GAME_CALL CallOperation(void* target, void* function, void* record)
        {
            Game().Dispatch(target, function, record);
        }
        void* FARLINK_GAME_CALL ControllerWorld(void*)
        {
            return Game().Settings().worldAccessorReturnsNull ? nullptr : Game().World();
        }
        template <std::size_t Slot>
        void* FARLINK_GAME_CALL WrongSlot(void*)
        {
            Game().WrongVirtualSlot(Slot);
            return nullptr;
        }

        struct VirtualTable
        {
            void* slots[kVirtualSlots];

            VirtualTable() { Fill(std::make_index_sequence<kVirtualSlots>()); }

            template <std::size_t... Slots>
            void Fill(std::index_sequence<Slots...>)
            {
                ((slots[Slots] = reinterpret_cast<void*>(&WrongSlot<Slots>)), ...);
                slots[kCallOperationSlot] = reinterpret_cast<void*>(&CallOperation);
            }
        };

        // Controllers answer their world accessor; other objects do not.
        struct ControllerTable : VirtualTable
        {
            ControllerTable() { slots[kControllerWorldSlot] = reinterpret_cast<void*>(&ControllerWorld); }
        };

        const VirtualTable g_objectTable;
        const ControllerTable g_controllerTable;

        GameCode MakeGameCode()
        {
            GameCode code{};
            auto engine = [&](GameFunction entry, auto fn) {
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
        static SimulatedGame game;
        return game;
    }

    SimulatedGame::SimulatedGame()
    {
        m_names.push_back(u"");
        m_nameIndex[u""] = 0;

        m_image = std::make_unique<SimulatedImage>(MakeGameCode());
        Platform::PublishMainImage(m_image->Base());

        void* hostNameToString = reinterpret_cast<void*>(
            static_cast<void(FARLINK_GAME_CALL*)(const GameName*, GameString*)>(&HostNameToString));
        void* hostFind = reinterpret_cast<void*>(&HostFindObjectByHash);
        std::memcpy(m_hostRecord + 24, &hostNameToString, sizeof(void*));
        std::memcpy(m_hostRecord + 40, &hostFind, sizeof(void*));

        m_rootClass = NewClass(0, nullptr, false);
        void* actorClass = NewClass(0, m_rootClass, false);
        void* pawnClass = NewClass(0, actorClass, false);
        void* characterClass = NewClass(0, pawnClass, false);
        void* playerCharacterClass = NewClass(kPlayerCharacter, characterClass, true);
        m_localCharacterClass = NewClass(0, playerCharacterClass, true);
        m_otherPawnClass = NewClass(0, pawnClass, true);
        m_remoteCharacterClass = NewClass(FullNameHash("BP_RemoteRider_C"), characterClass, true);
        for (std::uint64_t library : {kCharacterLibrary, kGearLibrary, kTimeLibrary, kSeasonLibrary, kWeatherLibrary,
                                      kWidgetLibrary, kSeasonGlobal, kWorldBegin})
            NewClass(library, m_rootClass, true);

        m_world = NewObject(kObjectBytes, m_rootClass, true);
        m_timeObject = NewObject(kObjectBytes, m_rootClass, true);
        m_seasonObject = NewObject(kObjectBytes, m_rootClass, true);
        m_weatherObject = NewObject(kWeatherBytes, m_rootClass, true);
        m_image->SetWorldGlobal(m_world);

        RegisterEngineFunctions();
    }

    void SimulatedGame::Reset()
    {
        m_actors.clear();
        m_transient.clear();
        m_state = WorldState{};
        m_calls.clear();
        m_badCallReasons.clear();
        m_knobs = Knobs{};
        m_playerController = nullptr;
        m_allocator.ResetCounters();
        SetField<std::uint64_t>(m_weatherObject, kWeatherPendingOffset, 0);
    }

    void* SimulatedGame::NewObject(std::size_t bytes, void* objectClass, bool persistent)
    {
        auto storage = std::make_unique<std::uint64_t[]>((bytes + 7) / 8);
        void* object = storage.get();
        (persistent ? m_persistent : m_transient).push_back(std::move(storage));
        const void* table = objectClass == nullptr ? nullptr : g_objectTable.slots;
        SetField(object, 0, table);
        SetField(object, kObjectClassOffset, objectClass);
        return object;
    }

    void* SimulatedGame::NewClass(std::uint64_t hash, void* base, bool withDefaultObject)
    {
        void* classObject = NewObject(kClassBytes, m_rootClass, true);
        SetField(classObject, 0, static_cast<const void*>(g_objectTable.slots));
        const std::int32_t depth = base == nullptr ? 0 : Field<std::int32_t>(base, kClassDepthOffset) + 1;
        auto chain = std::make_unique<void*[]>(static_cast<std::size_t>(depth) + 1);
        if (base != nullptr)
            std::copy_n(Field<void**>(base, kClassBaseChainOffset), depth, chain.get());
        chain[static_cast<std::size_t>(depth)] = static_cast<std::uint8_t*>(classObject) + kClassBaseChainOffset;
        SetField(classObject, kClassBaseChainOffset, chain.get());
        SetField(classObject, kClassDepthOffset, depth);
        m_baseChains.push_back(std::move(chain));
        if (withDefaultObject)
            SetField(classObject, kClassDefaultObjectOffset, NewObject(kObjectBytes, classObject, true));
        if (hash != 0)
            Register(hash, classObject);
        return classObject;
    }

    void SimulatedGame::Register(std::uint64_t hash, void* object)
    {
        m_objects[hash] = object;
    }

    void* SimulatedGame::HostFindObjectByHash(std::uint64_t hash)
    {
        SimulatedGame& game = Get();
        ++game.m_lookups[hash];
        return game.Object(hash);
    }

    void SimulatedGame::HostNameToString(const GameName* name, GameString* out)
    {
        SimulatedGame& game = Get();
        const std::u16string text = game.NameText(*name);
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
        return classObject != nullptr ? Field<void*>(classObject, kClassDefaultObjectOffset) : nullptr;
    }

    void* SimulatedGame::CreateCharacter(const GameVector& position, std::uint8_t gender, std::uint8_t house,
                                         void* characterClass)
    {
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
        return character;
    }

    void* SimulatedGame::CreatePlayerController(void* pawn)
    {
        void* controller = NewObject(kControllerBytes, m_rootClass, false);
        SetField(controller, 0, static_cast<const void*>(g_controllerTable.slots));
        SetField(controller, kControllerPawnOffset, pawn);
        m_playerController = controller;
        return controller;
    }

    ActorState& SimulatedGame::Actor(void* actor)
    {
        return m_actors.at(actor);
    }

    void SimulatedGame::RegisterFunction(std::uint64_t hash, std::uint16_t recordBytes, Handler handler)
    {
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
        auto [found, added] = m_nameIndex.emplace(text, static_cast<std::uint32_t>(m_names.size()));
        if (added)
            m_names.push_back(text);
        return GameName{found->second, 0};
    }

    std::u16string SimulatedGame::NameText(GameName name) const
    {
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
        const auto units = static_cast<std::int32_t>(text.size() + 1);
        string.data = static_cast<char16_t*>(m_allocator.Realloc(nullptr, static_cast<std::uint64_t>(units) * 2));
        if (string.data == nullptr)
            return GameString{};
        std::memcpy(string.data, text.c_str(), static_cast<std::size_t>(units) * 2);
        string.count = units;
        string.capacity = units;
        return string;
    }

    std::u16string SimulatedGame::StringText(const GameString& string)
    {
        if (string.count <= 0 || string.data == nullptr)
            return std::u16string();
        return std::u16string(string.data, static_cast<std::size_t>(string.count - 1));
    }

    void SimulatedGame::AppendChars(GameString* string, const char16_t* units, std::int32_t count)
    {
        const std::int32_t old = string->count;
        const std::int32_t wanted = (old != 0 ? old : 1) + count;
        if (wanted > string->capacity)
        {
            void* grown = m_allocator.Realloc(string->data, static_cast<std::uint64_t>(wanted) * 2);
            if (grown == nullptr)
                return;
            string->data = static_cast<char16_t*>(grown);
            string->capacity = wanted;
        }
        std::memcpy(string->data + (old != 0 ? old - 1 : 0), units, static_cast<std::size_t>(count) * 2);
        string->data[wanted - 1] = 0;
        string->count = wanted;
    }

    void SimulatedGame::Dispatch(void* target, void* function, void* record)
    {
        auto found = m_functions.find(function);
        if (found == m_functions.end())
        {
            Refuse("call of an unknown function object");
            return;
        }
        auto bytes = static_cast<std::uint8_t*>(record);
        const Function& entry = found->second;
        EngineCallLog log{entry.hash, target, std::vector<std::uint8_t>(bytes, bytes + entry.recordBytes), {}};
        entry.handler(target, bytes);
        log.returned.assign(bytes, bytes + entry.recordBytes);
        m_calls.push_back(std::move(log));
    }

    void* SimulatedGame::Realloc(void* pointer, std::uint64_t bytes, std::uint32_t alignment)
    {
        if (alignment != kAllocatorAlignment)
        {
            Refuse("reallocation with alignment " + std::to_string(alignment));
            return nullptr;
        }
        return m_allocator.Realloc(pointer, bytes);
    }

    std::uint64_t SimulatedGame::QuantizeSize(std::uint64_t bytes, std::uint32_t alignment)
    {
        if (alignment != kAllocatorAlignment)
            Refuse("size rounding with alignment " + std::to_string(alignment));
        return m_allocator.QuantizeSize(bytes);
    }

    GameName* SimulatedGame::MakeName(GameName* out, const char16_t* text, std::int32_t mode)
    {
        if (mode != kNameMode)
            Refuse("name made with mode " + std::to_string(mode));
        else if (out->index != 0)
            Refuse("name made into a name whose first 32 bits are not cleared");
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
        if (world != m_world)
        {
            Refuse("spawn in a world that is not the current one");
            return nullptr;
        }
        if (static_cast<std::int32_t>(mode) != kSpawnMode || static_cast<std::int32_t>(flags) != kSpawnFlags ||
            c != 0 || d != 1 || e != nullptr || f != 0 || g != nullptr)
        {
            Refuse("spawn with other constant arguments than (2, 0, false, true, null, false, null)");
            return nullptr;
        }
        if (transform == nullptr || reinterpret_cast<std::uintptr_t>(transform) % alignof(GameTransform) != 0 ||
            typeName == nullptr || appearance == nullptr)
        {
            Refuse("spawn without an aligned transform, a type name and an appearance");
            return nullptr;
        }
        SpawnCall call{world, *transform, NameText(*typeName), StringText(*appearance), static_cast<std::int32_t>(mode),
                       static_cast<std::int32_t>(flags), c != 0, d != 0, e, f != 0, g, nullptr};
        if (call.typeName != kRemoteCharacterTypeName)
        {
            Refuse("spawn of a type the game does not know");
            return nullptr;
        }
        if (!m_knobs.spawnReturnsNull)
        {
            const GameVector position{call.transform.translation[0], call.transform.translation[1],
                                      call.transform.translation[2]};
            call.result = CreateCharacter(position, 0, 0, m_remoteCharacterClass);
        }
        m_state.spawns.push_back(call);
        return call.result;
    }

    bool SimulatedGame::Destroy(void* actor, std::uint8_t a, std::uint8_t b)
    {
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
            Refuse("destroy of an actor already destroyed");
            return false;
        }
        Actor(actor).destroyed = true;
        return true;
    }

    void SimulatedGame::Refuse(std::string reason)
    {
        m_badCallReasons.push_back(std::move(reason));
    }

    bool SimulatedGame::InCurrentWorld(void* world, const char* call)
    {
        if (world == m_world)
            return true;
        Refuse(std::string(call) + " in a world that is not the current one");
        return false;
    }

    bool SimulatedGame::IsPlayerController(void* controller, const char* call)
    {
        if (controller != nullptr && controller == m_playerController)
            return true;
        Refuse(std::string(call) + " with a controller that is not the player's");
        return false;
    }

    std::uint8_t SimulatedGame::Truth(bool value) const
    {
        return value ? m_state.trueByte : 0;
    }

    void SimulatedGame::SetCharacterSpeed(void* character, float speed)
    {
        SetField(character, kCharacterSpeedOffset, speed);
    }

    void SimulatedGame::RemoveLooksObject(void* character)
    {
        SetField<void*>(character, kCharacterLooksOffset, nullptr);
    }

    void SimulatedGame::RegisterEngineFunctions()
    {
        // A member function of an actor: refused (and counted) on anything else.
        auto actorFunction = [this](std::uint64_t hash, std::uint16_t bytes,
                                    std::function<void(ActorState&, void*, std::uint8_t*)> body) {
            RegisterFunction(hash, bytes, [this, body](void* target, std::uint8_t* record) {
                if (!IsActor(target))
                {
                    Refuse("actor function called on an object that is no actor");
                    return;
                }
                if (Actor(target).destroyed)
                {
                    Refuse("actor function called on a destroyed actor");
                    return;
                }
                body(Actor(target), target, record);
            });
        };
        // A library function: called on its class's default object only.
        auto libraryFunction = [this](std::uint64_t classHash, std::uint64_t hash, std::uint16_t bytes,
                                      std::function<void(std::uint8_t*)> body) {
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
                void* character = In<void*>(record, 0);
                if (!IsActor(character))
                {
                    Refuse("character library function given an object that is no character");
                    return;
                }
                if (Actor(character).destroyed)
                {
                    Refuse("character library function given a destroyed character");
                    return;
                }
                body(Actor(character), record);
            });
        };

        actorFunction(0x105e6a7549b84d2f, 12, [](ActorState& actor, void*, std::uint8_t* record) {
            Out(record, 0, actor.position);
        });
        actorFunction(0x75bce25e286665fe, 12, [](ActorState& actor, void*, std::uint8_t* record) {
            Out(record, 0, actor.rotation);
        });
        actorFunction(0xe7a6c3df823d1e93, 156, [this](ActorState& actor, void*, std::uint8_t* record) {
            actor.position = In<GameVector>(record, 0);
            actor.lastSweep = (In<std::uint8_t>(record, 12) != 0);
            actor.lastTeleport = (In<std::uint8_t>(record, 152) != 0);
            // The engine fills the hit record; its last byte shows the copy back.
            record[16 + 135] = 0x7E;
            Out(record, 153, m_state.trueByte);
        });
        actorFunction(0xda3b4cdad9f25bc2, 16, [this](ActorState& actor, void*, std::uint8_t* record) {
            actor.rotation = In<GameRotation>(record, 0);
            actor.lastTeleport = (In<std::uint8_t>(record, 12) != 0);
            Out(record, 13, m_state.trueByte);
        });
        actorFunction(0xb06a2cc3d541eb55, 16, [](ActorState& actor, void* target, std::uint8_t* record) {
            actor.driveSpeed = In<float>(record, 0);
            actor.driveDirection = In<GameVector>(record, 4);
            ++actor.driveCalls;
            SetField(target, kCharacterSpeedOffset, actor.driveSpeed);
        });
        actorFunction(0x5777b71951b1476d, 16, [](ActorState& actor, void*, std::uint8_t* record) {
            actor.movementState = In<std::uint64_t>(record, 0);
            actor.movementFlag = (In<std::uint8_t>(record, 8) != 0);
        });

        characterLibrary(kCharacterLibrary, 0xef778eb921a3aebb, 24, [this](ActorState& actor, std::uint8_t* record) {
            const bool tagged = actor.tag.index != 0;
            if (tagged)
                Out(record, 8, actor.tag);
            Out(record, 16, Truth(tagged));
        });
        characterLibrary(kCharacterLibrary, 0xe345efcbffbe78bb, 16, [](ActorState& actor, std::uint8_t* record) {
            Out(record, 8, actor.house);
        });

        characterLibrary(kGearLibrary, 0x6082ff05a495b659, 24, [this](ActorState& actor, std::uint8_t* record) {
            GameArray<GameGearEntry> entries;
            const auto count = static_cast<std::int32_t>(actor.gear.size());
            if (count != 0)
            {
                // Room to spare, as a growing array has: count and capacity differ.
                const std::int32_t capacity = count + 3;
                entries.data = static_cast<GameGearEntry*>(
                    m_allocator.Realloc(nullptr, static_cast<std::uint64_t>(capacity) * sizeof(GameGearEntry)));
                std::copy(actor.gear.begin(), actor.gear.end(), entries.data);
                entries.count = count;
                entries.capacity = capacity;
            }
            Out(record, 8, entries);
        });
        libraryFunction(kGearLibrary, 0x5538514ebd8d62cc, 40, [this](std::uint8_t* record) {
            const std::u16string tag = StringText(In<GameString>(record, 0));
            auto found = m_state.gearIds.find({tag, In<std::uint8_t>(record, 16)});
            if (found == m_state.gearIds.end())
                return;
            // Always terminated, so an empty id comes back as a lone terminator.
            GameString id = AllocateString(found->second);
            if (found->second.empty())
            {
                id.data = static_cast<char16_t*>(m_allocator.Realloc(nullptr, 2));
                id.data[0] = 0;
                id.count = id.capacity = 1;
            }
            Out(record, 24, id);
        });
        characterLibrary(kGearLibrary, 0x46dec3e92d2ccde6, 32, [this](ActorState& actor, std::uint8_t* record) {
            actor.gear.push_back(In<GameGearEntry>(record, 8));
            Out(record, 29, Truth(In<std::uint8_t>(record, 28) != 0));
        });
        characterLibrary(kGearLibrary, 0xc1f586b9d81ee740, 16, [this](ActorState& actor, std::uint8_t* record) {
            const auto slot = In<std::uint8_t>(record, 8);
            const auto before = actor.gear.size();
            actor.gear.erase(std::remove_if(actor.gear.begin(), actor.gear.end(),
                                            [slot](const GameGearEntry& entry) { return entry.slot == slot; }),
                             actor.gear.end());
            Out(record, 10, Truth(actor.gear.size() != before));
        });

        libraryFunction(kTimeLibrary, 0x197ca171883dc1f6, 8, [this](std::uint8_t* record) {
            Out(record, 0, m_knobs.noTimeObject ? nullptr : m_timeObject);
        });
        libraryFunction(kTimeLibrary, 0xca626224b6f2738a, 1, [this](std::uint8_t* record) {
            Out(record, 0, m_state.clientStateByte);
        });
        libraryFunction(kTimeLibrary, 0x0fd891d123b6ead8, 4, [this](std::uint8_t* record) {
            Out(record, 0, m_state.month);
        });
        libraryFunction(kTimeLibrary, 0x119842df623c2d3c, 4, [this](std::uint8_t* record) {
            Out(record, 0, m_state.day);
        });
        libraryFunction(kTimeLibrary, 0x80492295fd66af53, 4, [this](std::uint8_t* record) {
            Out(record, 0, m_state.year);
        });
        objectFunction(m_timeObject, 0x41e72b27a8dadcf2, 24, [this](std::uint8_t* record) {
            m_state.hour = In<std::int32_t>(record, 0);
            m_state.minute = In<std::int32_t>(record, 4);
            m_state.second = In<std::int32_t>(record, 8);
            m_state.day = In<std::int32_t>(record, 12);
            m_state.month = In<std::int32_t>(record, 16);
            m_state.year = In<std::int32_t>(record, 20);
        });
        libraryFunction(kSeasonGlobal, 0xad4f324e96658efa, 1, [this](std::uint8_t* record) {
            m_state.globalSeason = record[0];
        });
        libraryFunction(kSeasonLibrary, 0x4a45c683e0c1660d, 8, [this](std::uint8_t* record) {
            Out(record, 0, m_seasonObject);
        });
        objectFunction(m_seasonObject, 0xa0d3dce24f9daa7e, 1, [this](std::uint8_t* record) {
            m_state.objectSeason = record[0];
        });
        libraryFunction(kWeatherLibrary, 0xa4437542efd21ef5, 16, [this](std::uint8_t* record) {
            if (!InCurrentWorld(In<void*>(record, 0), "weather lookup"))
                return;
            if (!m_knobs.noWeatherObject)
                Out(record, 8, m_weatherObject);
        });
        libraryFunction(kWeatherLibrary, 0x60669ad77a4097eb, 24, [this](std::uint8_t* record) {
            if (!InCurrentWorld(In<void*>(record, 0), "weather change"))
                return;
            m_state.weather = NameText(In<GameName>(record, 8));
            m_state.weatherFlag = (In<std::uint8_t>(record, 16) != 0);
            // A weather change leaves a transition pending that the client clears.
            SetField<std::uint64_t>(m_weatherObject, kWeatherPendingOffset, 0xC0FFEE);
        });

        libraryFunction(kWidgetLibrary, 0x9259c8ea701407a1, 32, [this](std::uint8_t* record) {
            void* widgetClass = In<void*>(record, 8);
            if (!InCurrentWorld(In<void*>(record, 0), "widget creation"))
                return;
            if (std::find(m_widgetClasses.begin(), m_widgetClasses.end(), widgetClass) == m_widgetClasses.end())
                return;
            void* widget = NewObject(kObjectBytes, widgetClass, false);
            m_state.widgets[widget] = WidgetState{widgetClass, In<void*>(record, 16)};
            Out(record, 24, widget);
        });
        auto widgetFunction = [this](std::uint64_t hash, std::uint16_t bytes,
                                     std::function<void(WidgetState&, void*, std::uint8_t*)> body) {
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
        widgetFunction(0xfb0e8df065dbebe2, 4, [](WidgetState& widget, void*, std::uint8_t* record) {
            widget.onScreen = true;
            widget.zOrder = In<std::int32_t>(record, 0);
        });
        widgetFunction(0x921ecdfe2f58bb64, 8, [](WidgetState& widget, void*, std::uint8_t* record) {
            Out(record, 0, widget.owner);
        });
        widgetFunction(0x29992f440e6da8c3, 1, [](WidgetState& widget, void*, std::uint8_t*) {
            widget.onScreen = false;
        });
        libraryFunction(kWidgetLibrary, 0x0533ddd14d8e543f, 24, [this](std::uint8_t* record) {
            if (!IsPlayerController(In<void*>(record, 0), "input to a widget"))
                return;
            m_state.inputOwner = In<void*>(record, 8);
            m_state.inputFlag = (In<std::uint8_t>(record, 16) != 0);
        });
        libraryFunction(kWidgetLibrary, 0x67fc729d3107c21f, 8, [this](std::uint8_t* record) {
            if (!IsPlayerController(In<void*>(record, 0), "input to the game"))
                return;
            m_state.inputOwner = nullptr;
        });

        libraryFunction(kWorldBegin, 0xfe1a6d059df81f6c, 80, [this](std::uint8_t* record) {
            WorldBeginCall call;
            call.value = In<std::uint64_t>(record, 0);
            call.text1 = StringText(In<GameString>(record, 8));
            call.block1 = In<std::array<std::uint8_t, 12>>(record, 24);
            call.block2 = In<std::array<std::uint8_t, 12>>(record, 36);
            call.flag = record[48];
            call.text2 = StringText(In<GameString>(record, 56));
            m_state.worldBegins.push_back(call);
            record[48] = static_cast<std::uint8_t>(call.flag + 1);
            Out(record, 72, m_state.worldBeginResult);
        });
    }
}
