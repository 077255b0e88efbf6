#pragma once

#include <cstddef>
#include <cstdint>

namespace Brannock::details
{
    // The bump step shared by StackAllocator and ScratchAllocator: pads the
    // cursor to an 8-byte address, then hands out `size` bytes. Returns null and
    // changes nothing when the bytes left cannot cover padding plus size.
    inline void* BumpAllocate(uint8_t*& cursor, size_t& bytesLeft, size_t size)
    {
        const uintptr_t misalignment = reinterpret_cast<uintptr_t>(cursor) % 8;
        const size_t pad = misalignment == 0 ? 0 : 8 - misalignment;
        if (bytesLeft < pad || bytesLeft - pad < size)
            return nullptr;
        cursor += pad;
        bytesLeft -= pad;
        if (cursor == nullptr)
            return nullptr;
        void* block = cursor;
        cursor += size;
        bytesLeft -= size;
        return block;
    }
}
