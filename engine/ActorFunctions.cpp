/*
 * Finds four engine actor functions by byte pattern in the process's main image and keeps their
 * addresses in a table indexed by ActorFunction. Only spawn and destroy are called, each through a
 * cast of its table entry after a null check.
 */
#include "engine/ActorFunctions.h"

#include "engine/PatternScanner.h"
#include "engine/ScrambledText.h"
#include "platform/MainImage.h"

#include <utility>

namespace Farlink
{
    namespace
    {
        constexpr ScrambledText kSpawnPattern(
            "40 53 56 57 48 83 EC 70 48 8B 05 ? ? ? ? 48 33 C4 48 89 44 24 60 49 8B F1 49 8B F8 48 8B DA");
        constexpr ScrambledText kDestroyPattern(
            "48 89 5C 24 10 48 89 6C 24 18 56 57 41 56 48 83 EC 20 45 0F B6 F0 0F B6 EA 48 8B D9 48 85 C9 0F 84");
        constexpr ScrambledText kWorldPattern("48 83 EC 28 48 85 C9 74 ? 48 8B 05 ? ? ? ? 48 85 C0 74");
        constexpr ScrambledText kPendingRemovalPattern("40 53 48 83 EC 20 48 8B D9 48 85 C9 74 ? 48 8B 0D ? ? ? ?");

        // Zero-initialized, so every entry reads null before ResolveActorFunctions runs.
        const void* g_table[kActorFunctionCount] = {};

        // The plain pattern lives on the stack for one search only.
        template <std::size_t N>
        const std::uint8_t* Find(PatternScanner& scanner, const ScrambledText<char, N>& pattern)
        {
            char plain[N];
            pattern.RevealInto(plain);
            return scanner.Find(plain);
        }

        const void* ProcessMainImage()
        {
            return Platform::GetMainImageBase();
        }
    }

    void ResolveActorFunctions()
    {
        // Built on the first call only; a second call rescans with the same scanner and overwrites
        // all four entries.
        static PatternScanner scanner(&ProcessMainImage);
        g_table[static_cast<int>(ActorFunction::Spawn)] = Find(scanner, kSpawnPattern);
        g_table[static_cast<int>(ActorFunction::Destroy)] = Find(scanner, kDestroyPattern);
        g_table[static_cast<int>(ActorFunction::World)] = Find(scanner, kWorldPattern);
        g_table[static_cast<int>(ActorFunction::PendingRemoval)] = Find(scanner, kPendingRemovalPattern);
    }

    const void* ActorFunctionAddress(ActorFunction entry)
    {
        return g_table[static_cast<int>(entry)];
    }

    // World and PendingRemoval play no part: this is still true when both are missing.
    bool ActorFunctionsReady()
    {
        return ActorFunctionAddress(ActorFunction::Spawn) != nullptr &&
               ActorFunctionAddress(ActorFunction::Destroy) != nullptr;
    }

    std::string DescribeMissingActorFunctions()
    {
        std::string missing;
        // Example: spawn found and destroy missing gives "actor destroy"; both missing gives
        // "actor spawn, actor destroy", in this order.
        for (auto [entry, name] : {std::pair{ActorFunction::Spawn, "actor spawn"},
                                   std::pair{ActorFunction::Destroy, "actor destroy"}})
        {
            if (ActorFunctionAddress(entry) != nullptr)
                continue;
            if (!missing.empty())
                missing += ", ";
            missing += name;
        }
        return missing;
    }

    void* SpawnActor(void* world, const EngineTransform& transform, const EngineName& typeName,
                     const EngineString& appearance)
    {
        auto spawn = reinterpret_cast<SpawnActorFn>(const_cast<void*>(ActorFunctionAddress(ActorFunction::Spawn)));
        // The null check comes after the cast: an entry that was never found becomes a null
        // function pointer.
        if (spawn == nullptr || world == nullptr)
            return nullptr;
        // Transform, type name and appearance are passed by address; the other seven arguments are
        // fixed.
        return spawn(world, &transform, &typeName, &appearance, 2, 0, false, true, nullptr, false, nullptr);
    }

    void DestroyActor(void* actor)
    {
        auto destroy = reinterpret_cast<DestroyActorFn>(const_cast<void*>(ActorFunctionAddress(ActorFunction::Destroy)));
        // Destroy's bool result is dropped.
        if (destroy != nullptr && actor != nullptr)
            destroy(actor, true, false);
    }
}
