#pragma once

#include "engine/EngineAbi.h"
#include "engine/EngineTypes.h"

#include <cstdint>
#include <string>

// The engine's actor functions that the remote characters use, located by
// patterns that the library holds scrambled and builds only at run time.
namespace Farlink
{
    enum class ActorFunction : int
    {
        Spawn = 0,
        Destroy = 1,
        World = 2,          // kept; not called
        PendingRemoval = 3, // kept; not called
    };

    inline constexpr int kActorFunctionCount = 4;

    using SpawnActorFn = void*(FARLINK_ENGINE_CALL*)(void* world, const EngineTransform* transform,
                                                     const EngineName* typeName, const EngineString* appearance,
                                                     std::int32_t a, std::int32_t b, bool c, bool d, void* e,
                                                     bool f, void* g);
    using DestroyActorFn = bool(FARLINK_ENGINE_CALL*)(void* actor, bool a, bool b);

    // Runs the four scrambled patterns through a scanner instance of its own
    // (with its own one-time image lookup) and fills the actor function table;
    // missing entries stay null. Host thread, from Init, after
    // ResolveEngineFunctions.
    void ResolveActorFunctions();

    // The code address of one entry, or null when it was not found.
    const void* ActorFunctionAddress(ActorFunction entry);

    // True when spawn and destroy were both found.
    bool ActorFunctionsReady();

    // "actor spawn" and "actor destroy" for those of the two that are missing,
    // comma separated; empty when ActorFunctionsReady.
    std::string DescribeMissingActorFunctions();

    // Spawn (world, transform, type name, appearance, 2, 0, false, true, null,
    // false, null). Null when the function is missing or world is null.
    void* SpawnActor(void* world, const EngineTransform& transform, const EngineName& typeName,
                     const EngineString& appearance);

    // Destroy (actor, true, false); nothing for a null actor or a missing function.
    void DestroyActor(void* actor);
}
