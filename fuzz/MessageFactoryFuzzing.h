#pragma once

#include "framework/Buffer.h"
#include "protocol/MessageHandlerTable.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace Brannock::Fuzzing
{
    // Room for the largest re-encoding of a fuzzer-sized input: decoding
    // builds no String or list longer than the payload can hold, so a message
    // re-encodes to about its own size (checked below). Allocated once and
    // reused.
    inline constexpr size_t kEncodeBufferBytes = 4u << 20;

    inline void Check(bool condition)
    {
        if (!condition)
            __builtin_trap();
    }

    // A handler table whose handlers record what they were handed: the
    // opcode of the slot that ran and the message, taken over.
    template <class Factory>
    struct RecordingHandlers
    {
        using Message = typename Factory::Message;

        template <class TypeList>
        explicit RecordingHandlers(TypeList)
        {
            TypeList::Visit([this](auto tag) {
                using T = typename decltype(tag)::Type;
                table[T::Opcode] = [this](UniquePtr<Message>& message) {
                    ++calls;
                    slot = T::Opcode;
                    taken = std::move(message);
                };
            });
        }

        MessageHandlerTable<Factory> table;
        int calls = 0;
        int slot = -1;
        UniquePtr<Message> taken;
    };

    // Runs arbitrary bytes through the receive path of the programs
    // (MessageHandlerTable::Dispatch: Factory::Extract, then the handler of
    // the opcode; the sanitizers catch what goes wrong inside), then checks
    // the contract around it: a known opcode reaches its own handler, once,
    // with a message of that opcode, unless a field claims more than the
    // payload holds; an unknown one reaches none; what is built re-encodes to
    // no more than about the payload's size; and a message once written and
    // read back writes the same bytes again, having consumed exactly what was
    // written. `lossyOpcode` names a message whose fields do not survive a
    // second trip exactly (the packed angle pair), or -1.
    template <class Factory, class TypeList>
    int FuzzExtract(const uint8_t* data, size_t size, int lossyOpcode)
    {
        static Buffer first(kEncodeBufferBytes);
        static Buffer second(kEncodeBufferBytes);
        static RecordingHandlers<Factory> handlers{TypeList{}};

        handlers.calls = 0;
        handlers.slot = -1;
        const bool built = handlers.table.Dispatch(data, static_cast<uint32_t>(size));
        auto message = std::move(handlers.taken);
        const uint8_t opcode = size == 0 ? 0 : data[0];
        Check(built == (handlers.calls == 1));
        if (opcode >= Factory::kSlotCount)
        {
            Check(!built);
            return 0;
        }
        if (!built)
            return 0; // malformed: nothing was built
        Check(handlers.slot == opcode && message && message->GetOpcode() == opcode);

        Buffer::Writer firstWriter(first);
        message->Serialize(firstWriter);
        const size_t firstSize = firstWriter.GetBytePosition();
        // Fixed-width fields cut off at the end come back whole.
        constexpr size_t kFixedFieldBytes = 64;
        Check(firstSize <= 2 * size + kFixedFieldBytes);

        ViewBuffer encoded(first.GetData(), firstSize);
        Buffer::Reader encodedReader(encoded);
        auto again = Factory::Extract(encodedReader);
        Check(again && again->GetOpcode() == opcode);
        Check(encodedReader.GetBytePosition() == firstSize);
        if (opcode == lossyOpcode)
            return 0;

        Buffer::Writer secondWriter(second);
        again->Serialize(secondWriter);
        Check(secondWriter.GetBytePosition() == firstSize);
        Check(std::memcmp(first.GetData(), second.GetData(), firstSize) == 0);
        return 0;
    }
}
