#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "protocol/FieldStreams.h"

#include <array>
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

    template <class Factory>
    struct MessageFactoryInit;

    // The opcode-indexed builders of one direction: one slot per type of
    // `TypeList`, each holding the builder of the type whose Opcode is its
    // index. The table of a direction is defined in that direction's .cpp
    // together with its MessageFactoryInit, so only a program that calls
    // Extract links it. Filled during static initialisation and only read
    // afterwards.
    template <class Base, class TypeList>
    class MessageFactory
    {
    public:
        // Plain function pointers: the empty table is constant-initialised,
        // so it exists before any static initialiser fills or reads it.
        using Builder = UniquePtr<Base> (*)(Buffer::Reader&);

        static constexpr size_t kSlotCount = TypeList::kCount;
        static_assert(TypeList::CoversEveryOpcode(), "each opcode below the slot count has exactly one type");

        // The reader stands at the opcode's first bit; an empty payload reads
        // as opcode 0. The message comes from the thread's current allocator
        // and goes back to it when released; empty for an opcode of kSlotCount
        // or more and when no message can be built, which includes a String
        // length or list count that the rest of the payload cannot hold. A
        // payload that is merely cut short still builds, with its missing
        // fields zero or empty; bytes after the last field are left unread. An unfilled slot throws std::bad_function_call.
        static UniquePtr<Base> Extract(Buffer::Reader& reader)
        {
            constexpr uint32_t kOpcodeBits = 8;
            uint64_t opcode = 0;
            reader.ReadBits(opcode, kOpcodeBits);
            if (opcode >= kSlotCount)
                return UniquePtr<Base>();
            const Builder builder = s_builders[opcode];
            if (builder == nullptr)
                throw std::bad_function_call();
            return builder(reader);
        }

    private:
        friend struct MessageFactoryInit<MessageFactory>;

        static std::array<Builder, kSlotCount> s_builders;
    };

    // Its one static instance per direction fills that direction's table,
    // visiting the types in list order and placing each by its Opcode.
    template <class Base, class TypeList>
    struct MessageFactoryInit<MessageFactory<Base, TypeList>>
    {
        MessageFactoryInit()
        {
            TypeList::Visit([](auto tag) {
                using T = typename decltype(tag)::Type;
                MessageFactory<Base, TypeList>::s_builders[T::Opcode] = &BuildMessage<Base, T>;
            });
        }
    };
}
