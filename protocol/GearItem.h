#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "protocol/FieldStreams.h"

#include <cstdint>

namespace Brannock
{
    // One piece of a character's gear. The Strings take the allocator current
    // at construction.
    struct GearItem
    {
        String id;
        String variation;
        bool equipped = false;
        // Slot byte of the engine's gear record.
        uint8_t slot = 0;
        // The record's two further bytes, copied through untouched.
        uint8_t extra1 = 0;
        uint8_t extra2 = 0;

        // id and variation as Strings, equipped as 1 bit, then slot and the
        // two extra bytes from the next byte boundary (two runs: a slot read
        // that fails leaves the extra bytes unread).
        template <class Stream>
        void Fields(Stream& s)
        {
            s.Text(id);
            s.Text(variation);
            s.Bool(equipped);
            s.Bytes(slot);
            s.Bytes(extra1, extra2);
        }

        void Serialize(Buffer::Writer& writer) const;
        // Overwrites every field; fields missing from a truncated payload read
        // as 0, false or empty. Throws details::MalformedPayload when a String
        // claims more bytes than are left; may throw std::bad_alloc.
        void Deserialize(Buffer::Reader& reader);

        // All six fields equal, Strings by length and bytes.
        bool operator==(const GearItem& other) const = default;
    };

    namespace Serialization
    {
        // The most entries a gear list carries: its count travels in 8 bits.
        inline constexpr uint64_t kMaxGearItems = 255;

        // The gear list as a field of a message's field list.
        template <class Stream, class List>
        void GearList(Stream& s, List& gear)
        {
            s.template List<kMaxGearItems>(gear, [](Stream& each, GearItem& item) { each.Nested(item); });
        }

        // Count, then the entries. A list longer than kMaxGearItems sends its
        // first kMaxGearItems entries.
        void WriteGearList(Buffer::Writer& writer, const Vector<GearItem>& gear);
        // Resizes `gear` to the received count and reads the entries. Throws
        // details::MalformedPayload when the payload cannot hold the count or
        // a String's length; may throw std::bad_alloc.
        void ReadGearList(Buffer::Reader& reader, Vector<GearItem>& gear);
    }
}
