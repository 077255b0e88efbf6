#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "protocol/FieldStreams.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>

namespace Brannock::details
{
    // Builds a T from the current allocator and reads its fields. Empty when
    // the allocator has no block for it, when a String or list of it cannot
    // grow, or when one of its fields claims more than the payload holds; in
    // the latter cases the reader has advanced.
    template <class Base, class T>
    UniquePtr<Base> BuildMessage(Buffer::Reader& reader)
    {
        UniquePtr<T> message = MakeUnique<T>();
        if (!message)
            return UniquePtr<Base>();
        try
        {
            if (!message->TryDeserializeFields(reader))
                return UniquePtr<Base>();
        }
        catch (const std::bad_alloc&)
        {
            return UniquePtr<Base>();
        }
        return message;
    }

    // A slot of a factory table. Plain function pointers: an empty table is
    // constant-initialised, so it exists before any static initialiser fills
    // or reads it.
    template <class Base>
    using MessageBuilder = UniquePtr<Base> (*)(Buffer::Reader&);

    // Places the builder of every type of `TypeList` in the slot its Opcode
    // names, visiting the types in list order.
    template <class Base, class TypeList, size_t kSlots>
    void FillMessageFactory(std::array<MessageBuilder<Base>, kSlots>& builders)
    {
        static_assert(kSlots == TypeList::kCount && TypeList::CoversEveryOpcode(),
                      "each opcode below the slot count has exactly one type");
        TypeList::Visit([&builders](auto tag) {
            using T = typename decltype(tag)::Type;
            builders[T::Opcode] = &BuildMessage<Base, T>;
        });
    }

    // What both factories' Extract does. The reader stands at the opcode's
    // first bit; an empty payload reads as opcode 0. The message comes from
    // the thread's current allocator and goes back to it when released.
    // Empty for an opcode of kSlots or more and when no message can be built:
    // no memory for it, or a String length or list count that the rest of the
    // payload cannot hold. A payload that is merely cut short still builds,
    // with its missing fields zero or empty; bytes after the last field are
    // left unread. An unfilled slot throws std::bad_function_call.
    template <class Base, size_t kSlots>
    UniquePtr<Base> ExtractMessage(const std::array<MessageBuilder<Base>, kSlots>& builders, Buffer::Reader& reader)
    {
        constexpr uint32_t kOpcodeBits = 8;
        uint64_t opcode = 0;
        reader.ReadBits(opcode, kOpcodeBits);
        if (opcode >= kSlots)
            return UniquePtr<Base>();
        const MessageBuilder<Base> builder = builders[opcode];
        if (builder == nullptr)
            throw std::bad_function_call();
        return builder(reader);
    }
}
