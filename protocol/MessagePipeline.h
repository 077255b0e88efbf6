#pragma once

#include "framework/Buffer.h"
#include "protocol/MessageTypeList.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>

namespace Brannock::details
{
    template <class TypeList, class Receiver, class... Context>
    class MessagePipeline;

    // The receive side of one direction: reads a payload's opcode, decodes
    // the fields into the one instance of that opcode's type the pipeline
    // keeps, and calls receiver.Handle(message, context...) with it. The
    // table of steps is built at compile time, one plain function per
    // opcode, so that each handler is chosen once, by the opcode; and since
    // the instances are reused, a message whose fields need no heap (a move)
    // takes nothing from it. After its handler returns (or throws), an
    // instance is rebuilt empty, so that what a large message held goes back
    // to the allocator at once and no handler sees an earlier message's
    // fields. The instances are built from the allocator current when the
    // pipeline is built. Single-threaded.
    template <class... Types, class Receiver, class... Context>
    class MessagePipeline<MessageTypeList<Types...>, Receiver, Context...>
    {
    public:
        explicit MessagePipeline(Receiver& receiver) : m_receiver(receiver) {}

        MessagePipeline(const MessagePipeline&) = delete;
        MessagePipeline& operator=(const MessagePipeline&) = delete;

        // The payload starts at the opcode's first bit; an empty one reads
        // as opcode 0. A truncated payload still decodes, its missing fields
        // zero or empty; bytes after the last field are left unread. False,
        // and no handler called, for an opcode with no type, and when a
        // String or list of the message cannot grow or claims more than the
        // payload still holds. What the handler throws goes to the caller.
        bool Dispatch(const uint8_t* payload, uint32_t size, Context... context)
        {
            ViewBuffer view(payload, size);
            Buffer::Reader reader(view);
            uint64_t opcode = 0;
            reader.ReadBits(opcode, kOpcodeBits);
            if (opcode >= kSteps.size())
                return false;
            return kSteps[opcode](*this, reader, context...);
        }

    private:
        static constexpr uint32_t kOpcodeBits = 8;

        using Step = bool (*)(MessagePipeline&, Buffer::Reader&, Context...);

        template <class T>
        static bool Decode(MessagePipeline& pipeline, Buffer::Reader& reader, Context... context)
        {
            T& message = std::get<T>(pipeline.m_messages);
            const Rebuild<T> rebuild{message};
            try
            {
                // A field that claims more than the payload holds: malformed.
                if (!message.TryDeserializeFields(reader))
                    return false;
            }
            catch (const std::bad_alloc&)
            {
                return false;
            }
            pipeline.m_receiver.Handle(message, context...);
            return true;
        }

        template <class T>
        struct Rebuild
        {
            T& message;
            ~Rebuild()
            {
                message.~T();
                new (&message) T();
            }
        };

        static constexpr std::array<Step, sizeof...(Types)> MakeSteps()
        {
            static_assert(MessageTypeList<Types...>::CoversEveryOpcode(),
                          "each opcode below the type count has exactly one type");
            std::array<Step, sizeof...(Types)> steps{};
            ((steps[Types::Opcode] = &Decode<Types>), ...);
            return steps;
        }

        static constexpr std::array<Step, sizeof...(Types)> kSteps = MakeSteps();

        Receiver& m_receiver;
        std::tuple<Types...> m_messages;
    };
}
