#pragma once

#include "sim/PeImage.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Farlink::Sim
{
    // The game's functions that the client finds by byte patterns, numbered
    // as the client's engine function table numbers them (from 1).
    enum class GameFunction : int
    {
        Allocate = 1,
        Realloc,
        Free,
        BlockSize,
        QuantizeSize,
        AppendChars,
        MakeName,
        NameEntryCheck,
    };
    inline constexpr int kGameFunctionCount = 8;

    // The game's actor functions, found by the patterns the client holds
    // scrambled, numbered from 0 in the client's order.
    enum class GameActorFunction : int
    {
        Spawn = 0,
        Destroy,
        World,
        PendingRemoval,
    };
    inline constexpr int kGameActorFunctionCount = 4;

    // Where each thunk of the simulated image jumps once its prologue has run:
    // functions declared with the engine's calling convention.
    struct GameCode
    {
        const void* engine[kGameFunctionCount];
        const void* actor[kGameActorFunctionCount];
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
        // entry: a GameFunction, or the client's entry of the same number.
        template <class Entry>
        const void* EngineThunk(Entry entry) const
        {
            return m_engine[static_cast<int>(entry) - 1].start;
        }
        // entry: a GameActorFunction, or the client's entry of the same number.
        template <class Entry>
        const void* ActorThunk(Entry entry) const
        {
            return m_actor[static_cast<int>(entry)].start;
        }

        // The global that the world function's prologue loads and tests.
        void SetWorldGlobal(void* world);

        // Makes one function's pattern match nowhere, as on a game build whose
        // code differs: its first byte becomes a breakpoint, so a caller that
        // jumped there anyway would trap. RestorePatterns puts every one back.
        void HidePattern(GameFunction function);
        void HidePattern(GameActorFunction function);
        // By the function's name: allocate, realloc, free, block-size,
        // quantize-size, append-chars, make-name, name-entry-check, spawn,
        // destroy, world or pending-removal. False for any other name.
        bool HidePattern(std::string_view name);
        void RestorePatterns();

    private:
        struct Thunk
        {
            const std::uint8_t* start;
            std::size_t patternBytes;
            std::size_t significantBytes;
            std::uint8_t firstByte;
        };

        static void Hide(const Thunk& thunk);

        void BuildThunks(const GameCode& code);
        void BuildDecoysAndCopies();
        std::uint8_t* Global(std::size_t offset) const;

        PeImage m_image;
        Thunk m_engine[kGameFunctionCount] = {};
        Thunk m_actor[kGameActorFunctionCount] = {};
    };
}
