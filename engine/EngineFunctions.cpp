/*
 * Finds a fixed set of engine functions by scanning for byte patterns, keeps their addresses in
 * one table, and forwards each client call through that table. ResolveEngineFunctions fills the
 * table once, indexed like the pattern list, and everything else only reads it. Each forwarder
 * checks for a null entry before calling and otherwise returns a neutral fallback. A call made
 * before resolution, or after a scan that missed, therefore gets the fallback and nothing is
 * called through.
 */
#include "engine/EngineFunctions.h"

#include "engine/PatternScanner.h"

#include <cstring>

namespace Farlink
{
    namespace
    {
        // One row of the pattern list. name is what the missing-functions report prints and text
        // is the pattern handed to FindPattern. called marks the entries the client forwards
        // through; only those decide readiness.
        struct PatternEntry
        {
            const char* name;
            const char* text;
            bool called;
        };

        // In table order; the double blanks are part of the texts.
        constexpr PatternEntry kPatterns[kEngineFunctionCount] = {
            {"Allocate", "48 89 5C 24 08 57 48 83  EC 20 48 8B F9 8B DA 48 8B 0D ? ? ? ? 48 85  C9 75 0C E8", false},
            {"EngineRealloc", "48 89 5C 24 08 48 89 74  24 10 57 48 83 EC 20 48 8B F1 41 8B D8 48 8B 0D ? ? ? ? 48 8B FA 48", true},
            {"EngineFree", "48 85 C9 74 2E 53 48 83  EC 20 48 8B D9 48 8B 0D", true},
            {"BlockSize", "48 89 5C 24 08 57 48 83 EC 20 48 8B F9 48 8B 0D ? ? ? ? 48 85 C9 75  37 E8", false},
            {"EngineQuantizeSize", "4C 8B 0D ? ? ? ? 4D  85 C9 75 04 48 8B C1 C3", true},
            {"EngineAppendChars", "45 85 C0 0F 84 89 00 00 00 48 89 5C 24 18 48 89", true},
            {"MakeEngineName", "48 89 5C 24 08 57 48 83 EC 30 48 8B D9 48 89 54 24 20 33 C9 41 8B F8 4C 8B DA 44 8B D1 4C 8B CA", true},
            {"NameEntryCheck", "44 8B 41 04 45 85 C0 74 4E 8B 01 85 C0 78 48 3B", false},
        };

        // Holds the addresses found by ResolveEngineFunctions, at the same index as kPatterns. It
        // is zero-initialised, so every entry reads as missing until it is resolved.
        const void* g_table[kEngineFunctionCount] = {};

        // Casts a table slot to a function type. The enum starts at 1, so Realloc (2) reads
        // g_table[1]. An unresolved slot gives null, which every caller tests before calling.
        template <class Fn>
        Fn Entry(EngineFunction entry)
        {
            return reinterpret_cast<Fn>(const_cast<void*>(g_table[static_cast<int>(entry) - 1]));
        }
    }

    void ResolveEngineFunctions()
    {
        // Each pattern is scanned on its own, so a miss leaves only that slot null. Running this
        // again overwrites every slot.
        for (int i = 0; i < kEngineFunctionCount; ++i)
            g_table[i] = FindPattern(kPatterns[i].text);
    }

    const void* EngineFunctionAddress(EngineFunction entry)
    {
        return g_table[static_cast<int>(entry) - 1];
    }

    bool EngineFunctionsReady()
    {
        // Entries whose called flag is false never reach the list, so a missing uncalled entry
        // does not stop readiness.
        return DescribeMissingEngineFunctions().empty();
    }

    std::string DescribeMissingEngineFunctions()
    {
        std::string missing;
        for (int i = 0; i < kEngineFunctionCount; ++i)
        {
            // Skips uncalled entries and entries that were found. If only EngineFree and
            // MakeEngineName were missing, the result is "EngineFree, MakeEngineName".
            if (!kPatterns[i].called || g_table[i] != nullptr)
                continue;
            if (!missing.empty())
                missing += ", ";
            missing += kPatterns[i].name;
        }
        return missing;
    }

    void* EngineRealloc(void* pointer, std::uint64_t bytes, std::uint32_t alignment)
    {
        auto fn = Entry<EngineReallocFn>(EngineFunction::Realloc);
        return fn != nullptr ? fn(pointer, bytes, alignment) : nullptr;
    }

    void EngineFree(void* pointer)
    {
        if (auto fn = Entry<EngineFreeFn>(EngineFunction::Free))
            fn(pointer);
    }

    std::uint64_t EngineQuantizeSize(std::uint64_t bytes, std::uint32_t alignment)
    {
        auto fn = Entry<EngineQuantizeSizeFn>(EngineFunction::QuantizeSize);
        // Falls back to the exact request, so RoundEngineCapacity keeps working with unrounded
        // sizes when this entry is missing.
        return fn != nullptr ? fn(bytes, alignment) : bytes;
    }

    void EngineAppendChars(EngineString* string, const char16_t* units, std::int32_t count)
    {
        if (auto fn = Entry<EngineAppendCharsFn>(EngineFunction::AppendChars))
            fn(string, units, count);
    }

    EngineName* MakeEngineName(EngineName* out, const char16_t* text, std::int32_t mode)
    {
        // Only index is cleared here; number keeps whatever the caller's name already held.
        out->index = 0;
        if (auto fn = Entry<MakeEngineNameFn>(EngineFunction::MakeName))
            fn(out, text, mode);
        return out;
    }

    void CopyBytes(void* destination, const void* source, std::size_t bytes)
    {
        // A zero-length copy returns before memcpy, so null pointers paired with 0 bytes are never
        // passed to it.
        if (bytes != 0)
            std::memcpy(destination, source, bytes);
    }
}
