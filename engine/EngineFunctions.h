#pragma once

#include "engine/EngineAbi.h"
#include "engine/EngineTypes.h"

#include <cstdint>
#include <string>

// The engine functions the client calls directly, located at start-up by byte
// patterns in the game's main executable.
namespace Farlink
{
    // Entries of the engine function table, numbered as the patterns are listed.
    enum class EngineFunction : int
    {
        Allocate = 1,       // kept; not called
        Realloc = 2,
        Free = 3,
        BlockSize = 4,      // kept; not called
        QuantizeSize = 5,
        AppendChars = 6,
        MakeName = 7,
        NameEntryCheck = 8, // kept; not called
    };

    inline constexpr int kEngineFunctionCount = 8;

    using EngineReallocFn = void*(FARLINK_ENGINE_CALL*)(void* pointer, std::uint64_t bytes, std::uint32_t alignment);
    using EngineFreeFn = void(FARLINK_ENGINE_CALL*)(void* pointer);
    using EngineQuantizeSizeFn = std::uint64_t(FARLINK_ENGINE_CALL*)(std::uint64_t bytes, std::uint32_t alignment);
    using EngineAppendCharsFn = void(FARLINK_ENGINE_CALL*)(EngineString* string, const char16_t* units, std::int32_t count);
    using MakeEngineNameFn = EngineName*(FARLINK_ENGINE_CALL*)(EngineName* out, const char16_t* text, std::int32_t mode);

    // Runs the eight plain patterns over the main executable and fills the
    // table; an entry whose pattern is not found stays null. Call once from the
    // plug-in's Init on the host thread, before any engine string or name is
    // made; the table is only read afterwards.
    void ResolveEngineFunctions();

    // The code address of one entry, or null when it was not found.
    const void* EngineFunctionAddress(EngineFunction entry);

    // True when every entry that the client calls through was found. While it
    // is false the client keeps its multiplayer features off; the operations
    // below never call through a null entry and give the neutral result noted
    // on each instead.
    bool EngineFunctionsReady();

    // Names of the called entries that are missing, comma separated; empty
    // when EngineFunctionsReady. For the one log line the client writes.
    std::string DescribeMissingEngineFunctions();

    // Null pointer allocates; otherwise resizes keeping the contents. Null
    // when the entry is missing.
    void* EngineRealloc(void* pointer, std::uint64_t bytes, std::uint32_t alignment);
    // Releases an engine block; nothing when the entry is missing.
    void EngineFree(void* pointer);
    // The bytes the allocator really provides for a request; the request
    // itself when the entry is missing.
    std::uint64_t EngineQuantizeSize(std::uint64_t bytes, std::uint32_t alignment);
    // Appends count units and keeps the string terminated; the caller reserves
    // the room first. Nothing when the entry is missing.
    void EngineAppendChars(EngineString* string, const char16_t* units, std::int32_t count);
    // Clears the first 32 bits of out, then fills it with the engine's name for
    // text (mode 1 in every call of the library). Returns out; when the entry
    // is missing out keeps the cleared bits.
    EngineName* MakeEngineName(EngineName* out, const char16_t* text, std::int32_t mode);

    // Plain memory copy for the contents of engine strings.
    void CopyBytes(void* destination, const void* source, std::size_t bytes);
}
