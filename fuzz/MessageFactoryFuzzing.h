#pragma once

#include "framework/Buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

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

    // Runs Factory::Extract over arbitrary bytes (the sanitizers catch what
    // goes wrong inside), then checks the contract around it: a known opcode
    // builds a message of that opcode unless a field claims more than the
    // payload holds; what is built re-encodes to no more than about the
    // payload's size; and a message once written and read back writes the
    // same bytes again, having consumed exactly what was written. `lossyOpcode` names a message whose fields do not survive a
    // second trip exactly (the packed angle pair), or -1.
    template <class Factory>
    int FuzzExtract(const uint8_t* data, size_t size, int lossyOpcode)
    {
        static Buffer first(kEncodeBufferBytes);
        static Buffer second(kEncodeBufferBytes);

        ViewBuffer input(data, size);
        Buffer::Reader reader(input);
        auto message = Factory::Extract(reader);
        const uint8_t opcode = size == 0 ? 0 : data[0];
        if (opcode >= Factory::kSlotCount)
        {
            Check(!message);
            return 0;
        }
        if (!message)
            return 0; // malformed: nothing was built
        Check(message->GetOpcode() == opcode);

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
