/*
 * Builds an in-memory executable image whose .text section holds small x64 entry stubs for the
 * engine and actor functions in GameCode, so that byte-pattern searches have something to find.
 * Each stub ends in an absolute jump to the matching implementation. The constructor lays out the
 * sections, fills text with int3, seeds the data globals the stubs read, writes the stubs, records
 * each stub's first byte, then places near-miss decoys and exact copies. HidePattern overwrites a
 * stub's first byte with int3 so its pattern stops matching, and RestorePatterns writes the
 * recorded bytes back.
 */
#include "sim/SimulatedImage.h"

#include "sim/CodeWriter.h"

#include <cstring>

namespace Farlink::Sim
{
    namespace
    {
        constexpr std::size_t kImageBytes = 0x30000;
        // Exact copies of every prologue; VirtualSize 0, so never searched.
        constexpr std::uint32_t kCopiesAddress = 0x1000;
        // Text spans 0x2000 to 0x1E000; its first kThunksOffset bytes, 0x2000 to 0x6000, receive
        // the decoys, and the stubs are written from 0x6000 on.
        constexpr std::uint32_t kTextAddress = 0x2000;
        constexpr std::uint32_t kTextBytes = 0x1C000;
        constexpr std::uint32_t kThunksOffset = 0x4000;
        constexpr std::uint32_t kReadOnlyAddress = 0x1E000;
        constexpr std::uint32_t kDataAddress = 0x1F000;
        constexpr std::uint32_t kDataBytes = 0x1000;

        // Globals in the data section that the prologues load.
        constexpr std::size_t kAllocatorGlobal = 0;
        // Offsets are from the start of the data section, so with kDataAddress 0x1F000 the
        // allocator object sits at image offset 0x1F010.
        constexpr std::size_t kAllocatorObject = 16;
        constexpr std::size_t kStackCookie = 48;
        constexpr std::size_t kNameCount = 56;
        constexpr std::size_t kWorldGlobal = 64;

        constexpr std::uint8_t kInt3 = 0xCC;
        constexpr std::uint8_t kNop = 0x90;
    }

    // The order of steps matters: sections and headers first, then content. Stub first bytes are
    // recorded before decoys and copies are made, so both are taken from unhidden bytes.
    SimulatedImage::SimulatedImage(const GameCode& code) : m_image(kImageBytes)
    {
        m_image.AddSection(".tls", kCopiesAddress, 0);
        m_image.AddSection(".text", kTextAddress, kTextBytes);
        m_image.AddSection(".rdata", kReadOnlyAddress, 0x1000);
        m_image.AddSection(".data", kDataAddress, kDataBytes);
        m_image.AddSection(".reloc", kDataAddress + kDataBytes, 0);
        m_image.WriteHeaders();

        // Every text byte no stub or decoy overwrites stays int3, including the gaps left by
        // alignment.
        std::memset(m_image.Base() + kTextAddress, kInt3, kTextBytes);
        std::memcpy(m_image.Base() + kReadOnlyAddress, "Simulated game data", 20);
        void* allocatorObject = Global(kAllocatorObject);
        // The allocator global starts out pointing at the allocator object, so the stubs find an
        // allocator already present; the createAllocator stub would store this same address.
        std::memcpy(Global(kAllocatorGlobal), &allocatorObject, sizeof(allocatorObject));
        const std::uint64_t cookie = 0x2B992DDFA232ull;
        std::memcpy(Global(kStackCookie), &cookie, sizeof(cookie));
        const std::uint32_t nameCount = 0x7FFFFFFF;
        std::memcpy(Global(kNameCount), &nameCount, sizeof(nameCount));

        BuildThunks(code);
        for (Thunk& thunk : m_engine)
            thunk.firstByte = *thunk.start;
        for (Thunk& thunk : m_actor)
            thunk.firstByte = *thunk.start;
        BuildDecoysAndCopies();
    }

    // Returns a writable pointer into the data section even from a const method; offset is not
    // range-checked against kDataBytes.
    std::uint8_t* SimulatedImage::Global(std::size_t offset) const
    {
        return m_image.Base() + kDataAddress + offset;
    }

    void SimulatedImage::SetWorldGlobal(void* world)
    {
        // Only the pointer value is stored; the World stub loads it and returns null while it is
        // null.
        std::memcpy(Global(kWorldGlobal), &world, sizeof(world));
    }

    void SimulatedImage::BuildThunks(const GameCode& code)
    {
        std::uint8_t* text = m_image.Base() + kTextAddress;
        // The writer is bounded by the remaining text, 0x1C000 - 0x4000 = 0x18000 bytes.
        CodeWriter w(text + kThunksOffset, kTextBytes - kThunksOffset);
        const std::uint8_t* allocator = Global(kAllocatorGlobal);

        // What the allocator functions call when no allocator exists yet.
        w.Align(64, kInt3);
        // Shared target of the calls made by the Allocate, Realloc and BlockSize stubs.
        const std::uint8_t* createAllocator = w.Here();
        w.Hex("48 8D 05"); // lea rax, [allocator object]
        w.Rel32To(Global(kAllocatorObject));
        w.Hex("48 89 05"); // mov [allocator], rax
        w.Rel32To(allocator);
        w.Hex("C3");

        // Aligns each stub to 64 bytes and resets its record; firstByte stays 0 until the
        // constructor reads it.
        auto begin = [&](Thunk& thunk, std::size_t patternBytes, std::size_t significantBytes) {
            w.Align(64, kInt3);
            thunk = {w.Here(), patternBytes, significantBytes, 0};
        };
        // Engine entries are numbered from 1, so entry n lives at index n - 1; actor entries start
        // at 0 and index directly.
        auto engine = [&](GameFunction entry) -> Thunk& { return m_engine[static_cast<int>(entry) - 1]; };
        auto implementation = [&](GameFunction entry) { return code.engine[static_cast<int>(entry) - 1]; };
        auto actor = [&](GameActorFunction entry) -> Thunk& { return m_actor[static_cast<int>(entry)]; };
        auto actorImplementation = [&](GameActorFunction entry) { return code.actor[static_cast<int>(entry)]; };

        // Allocate (bytes rcx, alignment edx).
        begin(engine(GameFunction::Allocate), 28, 28);
        w.Hex("48 89 5C 24 08  57  48 83 EC 20  48 8B F9  8B DA  48 8B 0D");
        w.Rel32To(allocator);
        w.Hex("48 85 C9  75 0C");
        const std::uint8_t* allocateJump = w.Here();
        w.Hex("E8");
        w.Rel32To(createAllocator);
        w.Hex("48 8B C8  0F 1F 40 00"); // mov rcx, rax; nop
        // Pads up to the target of the short jump written above, whose displacement is 0x0C
        // counted from allocateJump, so the jump lands on the restore-and-jump sequence that
        // follows.
        w.FillTo(allocateJump + 0x0C, kInt3);
        w.Hex("48 8B CF  8B D3  48 83 C4 20  5F  48 8B 5C 24 08");
        w.JumpAbsolute(implementation(GameFunction::Allocate));

        // Realloc (pointer rcx, bytes rdx, alignment r8d).
        begin(engine(GameFunction::Realloc), 32, 32);
        w.Hex("48 89 5C 24 08  48 89 74 24 10  57  48 83 EC 20  48 8B F1  41 8B D8  48 8B 0D");
        w.Rel32To(allocator);
        w.Hex("48 8B FA  48 85 C9  75");
        std::uint8_t* reallocReady = w.Rel8Later();
        w.Hex("E8");
        w.Rel32To(createAllocator);
        w.Bind8(reallocReady);
        w.Hex("48 8B CE  48 8B D7  44 8B C3  48 83 C4 20  5F  48 8B 5C 24 08  48 8B 74 24 10");
        w.JumpAbsolute(implementation(GameFunction::Realloc));

        // Free (pointer rcx): a null pointer returns at once.
        begin(engine(GameFunction::Free), 16, 16);
        w.Hex("48 85 C9  74 2E");
        const std::uint8_t* freeJump = w.Here();
        w.Hex("53  48 83 EC 20  48 8B D9  48 8B 0D");
        w.Rel32To(allocator);
        w.Hex("48 8B CB  48 83 C4 20  5B");
        w.JumpAbsolute(implementation(GameFunction::Free));
        // The 0x2E displacement in the null-pointer test counts from freeJump, so padding to that
        // point puts the final return exactly where the branch lands.
        w.FillTo(freeJump + 0x2E, kInt3);
        w.Hex("C3");

        // BlockSize (pointer rcx).
        begin(engine(GameFunction::BlockSize), 26, 26);
        w.Hex("48 89 5C 24 08  57  48 83 EC 20  48 8B F9  48 8B 0D");
        w.Rel32To(allocator);
        w.Hex("48 85 C9  75 37");
        const std::uint8_t* blockSizeJump = w.Here();
        w.Hex("E8");
        w.Rel32To(createAllocator);
        // Filled with NOPs rather than int3, so the path that falls through after the call slides
        // into the same continuation the 0x37 jump reaches.
        w.FillTo(blockSizeJump + 0x37, kNop);
        w.Hex("48 8B CF  48 83 C4 20  5F  48 8B 5C 24 08");
        w.JumpAbsolute(implementation(GameFunction::BlockSize));

        // QuantizeSize (bytes rcx, alignment edx): without an allocator the
        // size asked is the size given.
        begin(engine(GameFunction::QuantizeSize), 16, 16);
        w.Hex("4C 8B 0D");
        w.Rel32To(allocator);
        w.Hex("4D 85 C9  75 04  48 8B C1  C3");
        w.JumpAbsolute(implementation(GameFunction::QuantizeSize));

        // AppendChars (string rcx, units rdx, count r8d): a zero count appends nothing.
        begin(engine(GameFunction::AppendChars), 16, 16);
        w.Hex("45 85 C0  0F 84 89 00 00 00");
        const std::uint8_t* appendJump = w.Here();
        w.Hex("48 89 5C 24 18  48 89 74 24 20");
        w.Hex("48 8B 5C 24 18  48 8B 74 24 20");
        w.JumpAbsolute(implementation(GameFunction::AppendChars));
        // The six-byte conditional jump carries displacement 0x89 from appendJump, so the return
        // placed after this padding is its target.
        w.FillTo(appendJump + 0x89, kInt3);
        w.Hex("C3");

        // MakeName (out rcx, text rdx, mode r8d).
        begin(engine(GameFunction::MakeName), 32, 32);
        w.Hex("48 89 5C 24 08  57  48 83 EC 30  48 8B D9  48 89 54 24 20  33 C9  41 8B F8  4C 8B DA  44 8B D1  4C 8B CA");
        w.Hex("48 8B CB  48 8B 54 24 20  44 8B C7  48 83 C4 30  5F  48 8B 5C 24 08");
        w.JumpAbsolute(implementation(GameFunction::MakeName));

        // NameEntryCheck (entry rcx): a zero number, a negative index or one
        // past the name count is no valid entry.
        begin(engine(GameFunction::NameEntryCheck), 16, 16);
        w.Hex("44 8B 41 04  45 85 C0  74 4E");
        // Both early exits must reach one spot: the first jump's 0x4E counts from here, and the
        // second ends six bytes later with 0x48, giving 6 + 0x48 = 0x4E.
        const std::uint8_t* checkInvalid = w.Here() + 0x4E;
        w.Hex("8B 01  85 C0  78 48");
        w.Hex("3B 05");
        w.Rel32To(Global(kNameCount));
        w.Hex("7D");
        std::uint8_t* checkPastCount = w.Rel8Later();
        w.JumpAbsolute(implementation(GameFunction::NameEntryCheck));
        w.FillTo(checkInvalid, kInt3);
        // The count comparison's short branch is bound to the same return sequence as the two
        // earlier exits.
        w.Bind8(checkPastCount);
        w.Hex("33 C0  C3");

        // Spawn (world rcx, transform rdx, type name r8, appearance r9, seven
        // more on the stack): a stack-cookie prologue.
        begin(actor(GameActorFunction::Spawn), 32, 32);
        w.Hex("40 53  56  57  48 83 EC 70  48 8B 05");
        w.Rel32To(Global(kStackCookie));
        w.Hex("48 33 C4  48 89 44 24 60  49 8B F1  49 8B F8  48 8B DA");
        w.Hex("48 8B D3  4C 8B C7  4C 8B CE  48 83 C4 70  5F  5E  5B");
        w.JumpAbsolute(actorImplementation(GameActorFunction::Spawn));

        // Destroy (actor rcx, dl, r8b): a null actor returns false.
        begin(actor(GameActorFunction::Destroy), 33, 33);
        w.Hex("48 89 5C 24 10  48 89 6C 24 18  56  57  41 56  48 83 EC 20  45 0F B6 F0  0F B6 EA  48 8B D9"
              "  48 85 C9  0F 84");
        // A 32-bit displacement is reserved here because the epilogue and the absolute jump lie
        // between the branch and its target.
        std::uint8_t* destroyNull = w.Rel32Later();
        w.Hex("48 8B CB  8B D5  45 8B C6  48 83 C4 20  41 5E  5F  5E  48 8B 5C 24 10  48 8B 6C 24 18");
        w.JumpAbsolute(actorImplementation(GameActorFunction::Destroy));
        w.Bind32(destroyNull);
        w.Hex("48 83 C4 20  41 5E  5F  5E  48 8B 5C 24 10  48 8B 6C 24 18  32 C0  C3");

        // World (actor rcx): null without an actor or without a world.
        begin(actor(GameActorFunction::World), 20, 20);
        w.Hex("48 83 EC 28  48 85 C9  74");
        std::uint8_t* worldNoActor = w.Rel8Later();
        w.Hex("48 8B 05");
        w.Rel32To(Global(kWorldGlobal));
        w.Hex("48 85 C0  74");
        std::uint8_t* worldNoWorld = w.Rel8Later();
        w.Hex("48 83 C4 28");
        w.JumpAbsolute(actorImplementation(GameActorFunction::World));
        // Both null tests are bound to one shared epilogue that returns zero.
        w.Bind8(worldNoActor);
        w.Bind8(worldNoWorld);
        w.Hex("48 83 C4 28  33 C0  C3");

        // PendingRemoval (actor rcx): a null actor counts as removed.
        begin(actor(GameActorFunction::PendingRemoval), 21, 17);
        w.Hex("40 53  48 83 EC 20  48 8B D9  48 85 C9  74");
        std::uint8_t* pendingNull = w.Rel8Later();
        w.Hex("48 8B 0D");
        w.Rel32To(allocator);
        w.Hex("48 8B CB  48 83 C4 20  5B");
        w.JumpAbsolute(actorImplementation(GameActorFunction::PendingRemoval));
        w.Bind8(pendingNull);
        w.Hex("48 83 C4 20  5B  B0 01  C3");
    }

    // Writes int3 over the stub's first byte so a search for its pattern fails; the original byte
    // stays in firstByte.
    void SimulatedImage::Hide(const Thunk& thunk)
    {
        *const_cast<std::uint8_t*>(thunk.start) = kInt3;
    }

    void SimulatedImage::HidePattern(GameFunction function)
    {
        Hide(m_engine[static_cast<int>(function) - 1]);
    }

    void SimulatedImage::HidePattern(GameActorFunction function)
    {
        Hide(m_actor[static_cast<int>(function)]);
    }

    // Maps a lowercase name to a function by its position in these tables, adding 1 for engine
    // entries to match their numbering; an unknown name changes nothing and returns false.
    bool SimulatedImage::HidePattern(std::string_view name)
    {
        constexpr std::string_view kEngineNames[kGameFunctionCount] = {
            "allocate", "realloc", "free", "block-size", "quantize-size", "append-chars", "make-name",
            "name-entry-check"};
        constexpr std::string_view kActorNames[kGameActorFunctionCount] = {"spawn", "destroy", "world",
                                                                            "pending-removal"};
        for (int i = 0; i < kGameFunctionCount; ++i)
            if (name == kEngineNames[i])
            {
                HidePattern(static_cast<GameFunction>(i + 1));
                return true;
            }
        for (int i = 0; i < kGameActorFunctionCount; ++i)
            if (name == kActorNames[i])
            {
                HidePattern(static_cast<GameActorFunction>(i));
                return true;
            }
        return false;
    }

    // Writes back the bytes recorded at construction for every stub, whether or not it was hidden.
    void SimulatedImage::RestorePatterns()
    {
        for (const Thunk& thunk : m_engine)
            *const_cast<std::uint8_t*>(thunk.start) = thunk.firstByte;
        for (const Thunk& thunk : m_actor)
            *const_cast<std::uint8_t*>(thunk.start) = thunk.firstByte;
    }

    void SimulatedImage::BuildDecoysAndCopies()
    {
        // Decoys are confined to the text bytes below the stubs and copies to the 0x1000 bytes
        // before text.
        CodeWriter decoys(m_image.Base() + kTextAddress, kThunksOffset);
        CodeWriter copies(m_image.Base() + kCopiesAddress, kTextAddress - kCopiesAddress);
        auto place = [&](const Thunk& thunk) {
            // One near-match differs in its last compared byte, one in its first.
            for (std::size_t flipped : {thunk.significantBytes - 1, std::size_t{0}})
            {
                decoys.Align(16, kInt3);
                std::uint8_t* decoy = decoys.Here();
                decoys.Copy(thunk.start, thunk.patternBytes);
                // Flipping the low bit keeps the decoy the same length but makes it differ from
                // the pattern in exactly one compared byte.
                decoy[flipped] ^= 0x01;
                // Trailing int3 bytes keep the next aligned decoy from running into this one.
                decoys.Hex("CC CC CC CC");
            }
            // Copies are packed back to back without alignment into the zero-sized first section.
            copies.Copy(thunk.start, thunk.patternBytes);
        };
        for (const Thunk& thunk : m_engine)
            place(thunk);
        for (const Thunk& thunk : m_actor)
            place(thunk);
    }
}
