#pragma once

#include <cstddef>
#include <cstdint>

// The engine's own value forms, laid out byte for byte as the engine expects
// them. Storage behind EngineString and EngineArray always comes from and
// returns to the engine's allocator (see EngineString.h).
namespace Farlink
{
    // The engine's wide string. count includes the terminating 0 unit; an empty
    // string has null data, count 0 and capacity 0.
    struct EngineString
    {
        char16_t* data = nullptr;
        std::int32_t count = 0;
        std::int32_t capacity = 0;

        // The text: data when count is not 0, else a constant empty text. Never null.
        const char16_t* Text() const;

        // Sets the capacity to n (rounded by the engine allocator), reallocating
        // when it changes; a smaller n shrinks the storage.
        void Reserve(std::int32_t n);

        // Called after count was raised above capacity: grows by three eighths
        // plus 16 units, taking the allocator's slack.
        void Grow();
    };

    // The engine's dynamic array of T: same three fields as EngineString.
    template <class T>
    struct EngineArray
    {
        T* data = nullptr;
        std::int32_t count = 0;
        std::int32_t capacity = 0;

        // For arrays of 2-byte units: grows to n (rounded) when n exceeds the
        // previous capacity p, otherwise keeps capacity p and the storage.
        void Reserve(std::int32_t n, std::int32_t previousCapacity);

        // Gives the storage back to the engine allocator. The array is not used again.
        void Release();
    };

    // An 8-byte engine name. The library never looks inside: names are made with
    // MakeEngineName and read with NameToString.
    struct EngineName
    {
        std::uint32_t index = 0;
        std::uint32_t number = 0;
    };

    // One piece of a character's gear, 20 bytes without gaps.
    struct GearEntry
    {
        EngineName id;
        EngineName variation;
        std::uint8_t equipped = 0;
        std::uint8_t slot = 0;
        std::uint8_t extra1 = 0;
        std::uint8_t extra2 = 0;
    };

    struct EngineVector
    {
        float x = 0, y = 0, z = 0;
    };

    // Three angles in degrees; the second is the yaw.
    struct EngineRotation
    {
        float pitch = 0, yaw = 0, roll = 0;
    };

    // The engine's 136-byte hit record: passed in and copied back whole, never
    // interpreted by the client.
    struct HitRecord
    {
        std::uint8_t bytes[136] = {};
    };

    // The engine's transform: rotation quaternion, translation, scale, each
    // padded to four floats.
    struct alignas(16) EngineTransform
    {
        float rotation[4] = {0, 0, 0, 1};
        float translation[4] = {0, 0, 0, 0};
        float scale[4] = {1, 1, 1, 0};
    };

    // The engine reads these forms byte for byte: pinned field by field.
    static_assert(sizeof(EngineTransform) == 48 && offsetof(EngineTransform, translation) == 16 &&
                  offsetof(EngineTransform, scale) == 32);
    static_assert(sizeof(EngineString) == 16 && offsetof(EngineString, data) == 0 &&
                  offsetof(EngineString, count) == 8 && offsetof(EngineString, capacity) == 12);
    static_assert(sizeof(EngineArray<GearEntry>) == 16 && offsetof(EngineArray<GearEntry>, data) == 0 &&
                  offsetof(EngineArray<GearEntry>, count) == 8 && offsetof(EngineArray<GearEntry>, capacity) == 12);
    static_assert(sizeof(EngineArray<char16_t>) == 16 && offsetof(EngineArray<char16_t>, count) == 8 &&
                  offsetof(EngineArray<char16_t>, capacity) == 12);
    static_assert(sizeof(EngineName) == 8);
    static_assert(sizeof(GearEntry) == 20 && offsetof(GearEntry, variation) == 8 && offsetof(GearEntry, equipped) == 16 &&
                  offsetof(GearEntry, slot) == 17 && offsetof(GearEntry, extra1) == 18 && offsetof(GearEntry, extra2) == 19);
    static_assert(sizeof(EngineVector) == 12 && sizeof(EngineRotation) == 12 && offsetof(EngineRotation, yaw) == 4);
    static_assert(sizeof(HitRecord) == 136);
}
