#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"

#include <array>
#include <cstdint>
#include <functional>
#include <new>

namespace Brannock::details
{
    // Builds a T from the current allocator and reads its fields. Empty when
    // the allocator has no block for it or a String or list of it cannot grow;
    // in the latter case the reader has advanced.
    template <class Base, class T>
    UniquePtr<Base> BuildMessage(Buffer::Reader& reader)
    {
        UniquePtr<T> message = MakeUnique<T>();
        if (!message)
            return UniquePtr<Base>();
        try
        {
            message->DeserializeFields(reader);
        }
        catch (const std::bad_alloc&)
        {
            return UniquePtr<Base>();
        }
        return message;
    }

    // Opcode-indexed builders of one direction. Filled once during static
    // initialisation and only read afterwards, so concurrent Extract calls are
    // safe once the program runs.
    template <class Base, size_t kSlots>
    class MessageFactoryTable
    {
    public:
        using Builder = std::function<UniquePtr<Base>(Buffer::Reader&)>;

        // Puts each type's builder in the slot of its Opcode.
        template <class TypeList>
        void Fill(TypeList)
        {
            static_assert(TypeList::kCount == kSlots && TypeList::CoversEveryOpcode(),
                "each opcode below the slot count has exactly one type");
            TypeList::Visit([this](auto tag) {
                using T = typename decltype(tag)::Type;
                m_builders[T::Opcode] = &BuildMessage<Base, T>;
            });
        }

        // Reads the 8-bit opcode (0 when the payload is empty) and builds the
        // message of that opcode from the rest; empty for an opcode of kSlots
        // or more and when no message can be built. An unfilled slot throws
        // std::bad_function_call.
        UniquePtr<Base> Extract(Buffer::Reader& reader) const
        {
            constexpr uint32_t kOpcodeBits = 8;
            uint64_t opcode = 0;
            reader.ReadBits(opcode, kOpcodeBits);
            if (opcode >= kSlots)
                return UniquePtr<Base>();
            return m_builders[opcode](reader);
        }

    private:
        std::array<Builder, kSlots> m_builders;
    };
}
