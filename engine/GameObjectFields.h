#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The byte offsets of the game's own objects' fields that the client reads or
// writes. They belong to the game's build; this is the one place that names
// them. Readers take the object as the engine hands it out and never check
// it: callers pass live, non-null objects.
namespace Farlink::GameObjectFields
{
    // Every object: its class object.
    inline constexpr std::size_t kObjectClass = 0x10;
    // Class object: the base-chain array (entry i points at the base-chain
    // field of the ancestor at depth i) and the class's depth in that chain.
    inline constexpr std::size_t kClassBaseChain = 0x30;
    inline constexpr std::size_t kClassDepth = 0x38;
    // Player controller: the controlled pawn, and the input bytes the
    // interactive widgets write (bit 0 of the flags byte; a byte written by
    // every poll and one written at creation).
    inline constexpr std::size_t kControllerPawn = 0x288;
    inline constexpr std::size_t kControllerInputFlags = 0x470;
    inline constexpr std::size_t kControllerPollByte = 0x490;
    inline constexpr std::size_t kControllerCreateByte = 0x491;
    // Character: movement speed (f32), the two 8-byte values that select its
    // movement states, and the sub-object whose byte 0xD8 is the gender.
    inline constexpr std::size_t kCharacterSpeed = 0x628;
    inline constexpr std::size_t kCharacterSlowState = 0x17F8;
    inline constexpr std::size_t kCharacterFastState = 0x1808;
    inline constexpr std::size_t kCharacterLooks = 0x1A90;
    inline constexpr std::size_t kLooksGender = 0xD8;
    // Weather object: a 64-bit field cleared after every weather change.
    inline constexpr std::size_t kWeatherPending = 0xAA0;

    template <class T>
    T Read(const void* object, std::size_t offset)
    {
        T value;
        std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof(T));
        return value;
    }

    template <class T>
    void Write(void* object, std::size_t offset, const T& value)
    {
        std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof(T));
    }

    // The pawn a player controller controls; null for a null controller.
    inline void* ControlledPawn(const void* controller)
    {
        return controller != nullptr ? Read<void*>(controller, kControllerPawn) : nullptr;
    }

    // True when object's class is classObject or derives from it. False for a
    // null object, class or base chain.
    inline bool IsOfClass(const void* object, const void* classObject)
    {
        if (object == nullptr || classObject == nullptr)
            return false;
        const void* objectClass = Read<void*>(object, kObjectClass);
        if (objectClass == nullptr)
            return false;
        const auto depth = Read<std::int32_t>(classObject, kClassDepth);
        if (depth < 0 || Read<std::int32_t>(objectClass, kClassDepth) < depth)
            return false;
        const auto chain = Read<const void* const*>(objectClass, kClassBaseChain);
        return chain != nullptr &&
               chain[depth] == static_cast<const std::uint8_t*>(classObject) + kClassBaseChain;
    }

    inline float CharacterSpeed(const void* character)
    {
        return Read<float>(character, kCharacterSpeed);
    }

    // The character's gender byte; `fallback` when its sub-object is missing.
    inline std::uint8_t CharacterGender(const void* character, std::uint8_t fallback)
    {
        const void* looks = Read<void*>(character, kCharacterLooks);
        return looks != nullptr ? Read<std::uint8_t>(looks, kLooksGender) : fallback;
    }
}
