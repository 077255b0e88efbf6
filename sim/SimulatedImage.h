#pragma once

#include "engine/ActorFunctions.h"
#include "engine/EngineFunctions.h"
#include "sim/PeImage.h"

#include <cstddef>
#include <cstdint>

namespace Farlink::Sim
{
    // Where each thunk of the simulated image jumps once its prologue has run:
    // functions declared with the engine's calling convention.
    struct GameCode
    {
        const void* engine[kEngineFunctionCount];
        const void* actor[kActorFunctionCount];
    };

    // The simulated game's main executable image. Each engine function the
    // client looks for starts with the real x86-64 prologue its pattern
    // describes (saving registers, adjusting the stack, loading a global);
    // then it restores what it changed and jumps to the simulated
    // implementation. Conditional jumps inside a prologue land on code that
    // does what the function does in that case. Near-matches of every pattern
    // lie before the real ones, and a section with VirtualSize 0 holds exact
    // copies that must never be found.
    class SimulatedImage
    {
    public:
        explicit SimulatedImage(const GameCode& code);

        const std::uint8_t* Base() const { return m_image.Base(); }
        std::size_t Size() const { return m_image.Size(); }

        // The entry point of each simulated function, where its pattern matches.
        const void* EngineThunk(EngineFunction entry) const;
        const void* ActorThunk(ActorFunction entry) const;

        // The global that the world function's prologue loads and tests.
        void SetWorldGlobal(void* world);

    private:
        struct Thunk
        {
            const std::uint8_t* start;
            std::size_t patternBytes;
            std::size_t significantBytes;
        };

        void BuildThunks(const GameCode& code);
        void BuildDecoysAndCopies();
        std::uint8_t* Global(std::size_t offset) const;

        PeImage m_image;
        Thunk m_engine[kEngineFunctionCount] = {};
        Thunk m_actor[kActorFunctionCount] = {};
    };
}
