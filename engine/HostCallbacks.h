#pragma once

#include "engine/EngineAbi.h"
#include "engine/EngineTypes.h"

#include <cstdint>

// The two plug-in host callbacks the client uses, and the name hash by which
// the host finds engine objects.
namespace Farlink
{
    using FindObjectByHashFn = void*(FARLINK_ENGINE_CALL*)(std::uint64_t hash);
    using NameToStringFn = void(FARLINK_ENGINE_CALL*)(const EngineName* name, EngineString* out);

    // Stores the host's callbacks (either may be null). Called by the plug-in
    // export when the host queries the plug-in, before anything below runs.
    void SetHostCallbacks(FindObjectByHashFn findObjectByHash, NameToStringFn nameToString);

    // 64-bit FNV-1a over the text's bytes, each widened with its sign: bytes of
    // 0x80 and above flip the upper 56 bits too. Engine objects are found by
    // this hash of their full name.
    constexpr std::uint64_t HashName(const char* text)
    {
        std::uint64_t hash = 0xcbf29ce484222325ull;
        for (; *text != '\0'; ++text)
        {
            hash ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(*text)));
            hash *= 0x100000001b3ull;
        }
        return hash;
    }

    // The engine object whose full name hashes to hash, or null (also when the
    // host gave no callback). Asks the host every time; see EngineLookup for
    // the cached form.
    void* FindObjectByHash(std::uint64_t hash);

    // The text of a name in a new engine string that the caller owns and
    // releases. Starts from the empty string and returns whatever the host
    // leaves in it (the empty string when the host gave no callback).
    EngineString NameToString(const EngineName* name);
}
