#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The game engine's value forms and fixed facts as the simulated game knows
// them. They are declared here on their own, not taken from the client, so
// that a client that gets a layout, slot or constant wrong is caught instead
// of moving the simulation along with it.
#if defined(_WIN32)
#define FARLINK_GAME_CALL
#else
// The game is Windows x64 code: its functions, virtual operations and the
// host's callbacks use the Windows calling convention.
#define FARLINK_GAME_CALL __attribute__((ms_abi))
#endif

namespace Farlink::Sim
{
    // Virtual slots of every game object (counted from 0).
    inline constexpr std::size_t kCallOperationSlot = 68;
    inline constexpr std::size_t kControllerWorldSlot = 44;

    // Object and class fields.
    inline constexpr std::size_t kObjectClassOffset = 0x10;
    inline constexpr std::size_t kClassBaseChainOffset = 0x30;
    inline constexpr std::size_t kClassDepthOffset = 0x38;
    inline constexpr std::size_t kClassDefaultObjectOffset = 0x118;

    // The one name mode and the one alignment the game's callers use.
    inline constexpr std::int32_t kNameMode = 1;
    inline constexpr std::uint32_t kAllocatorAlignment = 0;

    // What spawn and destroy expect besides the world, transform, type name,
    // appearance and character.
    inline constexpr std::int32_t kSpawnMode = 2;
    inline constexpr std::int32_t kSpawnFlags = 0;

    // A value of the client's own with exactly the layout of Own: what
    // crosses between client and game as bytes. Lets tests hand the client's
    // values to the simulation and back without the simulation knowing them.
    template <class T, class Own>
    concept LayoutTwin = std::is_class_v<T> && !std::is_same_v<std::remove_cv_t<T>, Own> &&
                         std::is_trivially_copyable_v<T> && sizeof(T) == sizeof(Own) && alignof(T) == alignof(Own);

    // Adds the conversions to and from layout twins to a game value form.
    template <class Own>
    struct TwinConvertible
    {
        template <LayoutTwin<Own> T>
        operator T() const
        {
            return std::bit_cast<T>(static_cast<const Own&>(*this));
        }
    };

    // An 8-byte name: index into the game's name table, and a number.
    struct GameName : TwinConvertible<GameName>
    {
        std::uint32_t index = 0;
        std::uint32_t number = 0;

        GameName() = default;
        constexpr GameName(std::uint32_t index_, std::uint32_t number_) : index(index_), number(number_) {}
        template <LayoutTwin<GameName> T>
        GameName(const T& twin) : GameName(std::bit_cast<GameName>(twin)) {}
    };

    // A wide string: UTF-16 units, count with the terminator, capacity.
    struct GameString : TwinConvertible<GameString>
    {
        char16_t* data = nullptr;
        std::int32_t count = 0;
        std::int32_t capacity = 0;

        GameString() = default;
        template <LayoutTwin<GameString> T>
        GameString(const T& twin) : GameString(std::bit_cast<GameString>(twin)) {}
    };

    // A dynamic array: elements, count, capacity.
    template <class T>
    struct GameArray
    {
        T* data = nullptr;
        std::int32_t count = 0;
        std::int32_t capacity = 0;
    };

    // One piece of gear, 20 bytes without gaps.
    struct GameGearEntry : TwinConvertible<GameGearEntry>
    {
        GameName id;
        GameName variation;
        std::uint8_t equipped = 0;
        std::uint8_t slot = 0;
        std::uint8_t extra1 = 0;
        std::uint8_t extra2 = 0;

        GameGearEntry() = default;
        GameGearEntry(GameName id_, GameName variation_, std::uint8_t equipped_, std::uint8_t slot_,
                      std::uint8_t extra1_, std::uint8_t extra2_)
            : id(id_), variation(variation_), equipped(equipped_), slot(slot_), extra1(extra1_), extra2(extra2_)
        {
        }
        template <LayoutTwin<GameGearEntry> T>
        GameGearEntry(const T& twin) : GameGearEntry(std::bit_cast<GameGearEntry>(twin)) {}
    };

    struct GameVector : TwinConvertible<GameVector>
    {
        float x = 0, y = 0, z = 0;

        GameVector() = default;
        constexpr GameVector(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
        template <LayoutTwin<GameVector> T>
        GameVector(const T& twin) : GameVector(std::bit_cast<GameVector>(twin)) {}
    };

    // Pitch, yaw, roll in degrees.
    struct GameRotation : TwinConvertible<GameRotation>
    {
        float pitch = 0, yaw = 0, roll = 0;

        GameRotation() = default;
        constexpr GameRotation(float pitch_, float yaw_, float roll_) : pitch(pitch_), yaw(yaw_), roll(roll_) {}
        template <LayoutTwin<GameRotation> T>
        GameRotation(const T& twin) : GameRotation(std::bit_cast<GameRotation>(twin)) {}
    };

    // The transform: rotation quaternion, translation, scale, four floats
    // each, 16-byte aligned.
    struct alignas(16) GameTransform
    {
        float rotation[4];
        float translation[4];
        float scale[4];
    };

    static_assert(sizeof(GameName) == 8 && offsetof(GameName, number) == 4);
    static_assert(sizeof(GameString) == 16 && offsetof(GameString, count) == 8 && offsetof(GameString, capacity) == 12);
    static_assert(sizeof(GameArray<GameGearEntry>) == 16 && offsetof(GameArray<GameGearEntry>, count) == 8 &&
                  offsetof(GameArray<GameGearEntry>, capacity) == 12);
    static_assert(sizeof(GameGearEntry) == 20 && offsetof(GameGearEntry, equipped) == 16 &&
                  offsetof(GameGearEntry, slot) == 17 && offsetof(GameGearEntry, extra2) == 19);
    static_assert(sizeof(GameVector) == 12 && sizeof(GameRotation) == 12 && offsetof(GameRotation, yaw) == 4);
    static_assert(sizeof(GameTransform) == 48 && offsetof(GameTransform, translation) == 16 &&
                  offsetof(GameTransform, scale) == 32);

    // How the game's objects are found by their full names: 64-bit FNV-1a
    // over the name's bytes, each widened with its sign.
    constexpr std::uint64_t FullNameHash(const char* text)
    {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (; *text != '\0'; ++text)
        {
            hash ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(*text)));
            hash *= 0x100000001b3ull;
        }
        return hash;
    }
}
