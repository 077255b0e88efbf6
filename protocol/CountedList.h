#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "framework/Serialization.h"

#include <algorithm>
#include <cstdint>

namespace Brannock::details
{
    // The list framing of the protocol: a VarInt count, then every entry.
    // `kMaxCount` is the most the count's width carries (255 or 65535). A
    // longer list travels as its first kMaxCount entries with count kMaxCount,
    // so the receiver never reads entries the count does not announce.
    template <uint64_t kMaxCount, class T, class WriteEntry>
    void WriteCountedList(Buffer::Writer& writer, const Vector<T>& list, WriteEntry&& writeEntry)
    {
        static_assert(((kMaxCount + 1) & kMaxCount) == 0, "the count is a run of low bits");
        const size_t count = static_cast<size_t>(std::min<uint64_t>(list.size(), kMaxCount));
        Serialization::WriteVarInt(writer, count);
        for (size_t i = 0; i < count; ++i)
            writeEntry(writer, list[i]);
    }

    // Keeps the count's low bits, resizes `list` to exactly that count (new
    // entries default-constructed with the current allocator) and reads every
    // entry in order; entries missing from a truncated payload read as
    // defaults. May throw std::bad_alloc.
    template <uint64_t kMaxCount, class T, class ReadEntry>
    void ReadCountedList(Buffer::Reader& reader, Vector<T>& list, ReadEntry&& readEntry)
    {
        const size_t count = static_cast<size_t>(Serialization::ReadVarInt(reader) & kMaxCount);
        list.resize(count);
        for (T& entry : list)
            readEntry(reader, entry);
    }
}
