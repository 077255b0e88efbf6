#pragma once

#include "framework/BitWords.h"
#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "framework/Serialization.h"
#include "protocol/PackedEncodings.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>

// The walkers of a field list. Every message and record lists its fields
// once, in wire order, as `template <class Stream> void Fields(Stream&)`; the
// writing streams send them and the reading stream fills them, so the two
// directions cannot disagree. All are header-only so that a whole field list
// compiles into straight-line code with the stream's state in registers.
//
// Each operation takes the field by reference. The writing streams only read
// it (a const message is walked through a const_cast that never writes); the
// reading stream assigns it, narrowing what arrives to the field's width by
// keeping the low bits. Values are not checked: a truncated payload reads as
// 0, false or empty, exactly as the Reader and the field encodings say. Only
// a String length or a list count that the rest of the payload cannot hold
// makes the reading stream call the payload malformed (MalformedPayload).
namespace Brannock::details
{
    // The writing side of every field operation, shared by the writing
    // streams. A stream supplies the bits of its own:
    //   Put(value, bits)         the low `bits` (0 to 64) bits of `value`;
    //   Run(bytes, count)        a byte run from the next byte boundary;
    //   PutVarInt(value, most)   a VarInt of `value` (`most`: the widest its
    //                            type can take, in bits); the default below
    //                            writes it through Put.
    template <class Stream>
    class FieldEncoder
    {
    public:
        static constexpr bool kReading = false;

        // A VarInt of the whole value.
        template <class T>
        BRANNOCK_ALWAYS_INLINE void VarInt(const T& field)
        {
            constexpr uint32_t kValueBits = 8 * sizeof(T);
            constexpr uint32_t kMostBits = 8 * ((kValueBits + 6) / 7);
            Self().PutVarInt(static_cast<uint64_t>(field), kMostBits);
        }

        // A VarInt of the whole value whose reader keeps only the low bits of
        // `Kept` (a field sent wider than it is read).
        template <class Kept, class T>
        void VarIntReadAs(const T& field)
        {
            VarInt(field);
        }

        // `kBits` raw bits.
        template <uint32_t kBits, class T>
        void Bits(const T& field)
        {
            Self().Put(static_cast<uint64_t>(field), kBits);
        }

        // A float's IEEE-754 pattern as 32 raw bits.
        void RawFloat(const float& field) { Self().Put(std::bit_cast<uint32_t>(field), 32); }

        void Bool(const bool& field) { Self().Put(field ? 1 : 0, 1); }

        void Text(const String& field)
        {
            const size_t length = field.size() & Serialization::kStringLengthMask;
            VarInt(length);
            Self().Run(field.data(), length);
        }

        // The bytes in one run from the next byte boundary.
        template <class... Fields>
        void Bytes(const Fields&... fields)
        {
            static_assert((std::is_same_v<Fields, uint8_t> && ...));
            const uint8_t run[] = {fields...};
            Self().Run(run, sizeof(run));
        }

        void PackedPosition(const float& x, const float& y, const float& z)
        {
            Self().Put(Serialization::PackPosition(x, y, z), 64);
        }

        void PackedAngles(const float& a, const float& b) { Self().Put(Serialization::PackAngles(a, b), 32); }

        // A record with a field list of its own.
        template <class Record>
        void Nested(const Record& record)
        {
            const_cast<Record&>(record).Fields(Self());
        }

        // The protocol's list framing: a VarInt count, then every entry.
        // `kMaxCount` is the most the count's width carries (255 or 65535); a
        // longer list travels as its first kMaxCount entries, so the receiver
        // never reads entries the count does not announce.
        template <uint64_t kMaxCount, class T, class Entry>
        void List(const Vector<T>& list, Entry&& entry)
        {
            static_assert(((kMaxCount + 1) & kMaxCount) == 0, "the count is a run of low bits");
            const size_t count = static_cast<size_t>(std::min<uint64_t>(list.size(), kMaxCount));
            VarInt(count);
            for (size_t i = 0; i < count; ++i)
                entry(Self(), const_cast<T&>(list[i]));
        }

        // Up to eight groups in one field; a longer value sends its first
        // eight groups (all continued) as one 64-bit field, then the rest.
        BRANNOCK_ALWAYS_INLINE void PutVarInt(uint64_t value, uint32_t)
        {
            if (value >> Serialization::kVarIntWordValueBits != 0) [[unlikely]]
            {
                Self().Put(Serialization::ContinuedVarIntWord(value), 64);
                value >>= Serialization::kVarIntWordValueBits;
            }
            uint32_t bits;
            const uint64_t word = Serialization::VarIntWord(value, bits);
            Self().Put(word, bits);
        }

    protected:
        FieldEncoder() = default;

    private:
        BRANNOCK_ALWAYS_INLINE Stream& Self() { return static_cast<Stream&>(*this); }
    };

    // Walks a field list without writing: the most bits it can take, for
    // the values it holds now. Fixed-width lists fold to a constant.
    class FieldBound : public FieldEncoder<FieldBound>
    {
    public:
        void Put(uint64_t, uint32_t bits) { m_bits += bits; }
        void Run(const void*, size_t count) { m_bits += 7 + 8 * static_cast<uint64_t>(count); }
        void PutVarInt(uint64_t, uint32_t mostBits) { m_bits += mostBits; }

        uint64_t GetBits() const { return m_bits; }

    private:
        uint64_t m_bits = 0;
    };

    // A VarInt is at least one group of 7 value bits and a continuation bit.
    inline constexpr uint32_t kVarIntGroupBits = 8;

    // Walks a field list without writing: the fewest bits it takes, for the
    // values it holds now. Walked over a default entry (empty Strings and
    // lists), the fewest bits any entry of that type takes on the wire.
    class FieldMinimum : public FieldEncoder<FieldMinimum>
    {
    public:
        void Put(uint64_t, uint32_t bits) { m_bits += bits; }
        void Run(const void*, size_t count) { m_bits += 8 * static_cast<uint64_t>(count); }
        void PutVarInt(uint64_t, uint32_t) { m_bits += kVarIntGroupBits; }

        uint64_t GetBits() const { return m_bits; }

    private:
        uint64_t m_bits = 0;
    };

    // The fewest bits one list entry of type T takes on the wire.
    template <class T>
    uint64_t MinimumEntryBits()
    {
        if constexpr (std::is_same_v<T, String>)
            return kVarIntGroupBits; // its length
        else
        {
            FieldMinimum minimum;
            T entry;
            entry.Fields(minimum);
            return minimum.GetBits();
        }
    }

    // Thrown by a reading walk whose payload cannot hold what one of its
    // fields claims: a String longer than the bytes left, or a list with more
    // entries than the bits left could carry. What the field claims is never
    // built, so reading costs memory and time bounded by the payload itself.
    class MalformedPayload : public std::exception
    {
    public:
        const char* what() const noexcept override { return "a field claims more than the payload holds"; }
    };

    // Writes through the cursor's rules: every field checks its room and the
    // Buffer grows as the cursor grows it. The position and the Buffer's
    // bytes stay in members of their own and go back to the cursor (the
    // *Synced paths) wherever its checks are needed. Must not outlive the
    // field list it walks.
    class FieldWriter : public FieldEncoder<FieldWriter>
    {
    public:
        explicit FieldWriter(Buffer::Writer& writer) : m_writer(writer) { Reload(); }
        ~FieldWriter() { m_writer.SetBitPosition(m_position); }
        FieldWriter(const FieldWriter&) = delete;
        FieldWriter& operator=(const FieldWriter&) = delete;

        BRANNOCK_ALWAYS_INLINE void Put(uint64_t value, uint32_t bits)
        {
            if (!BitWords::TryWrite(m_data, m_size, m_position, value, bits))
                PutSynced(value, bits);
        }

        void Run(const void* bytes, size_t count)
        {
            const uint64_t start = BitWords::AlignedUp(m_position);
            if ((start >> 3) + count > m_size)
                return RunSynced(bytes, count);
            if (count != 0)
                std::memcpy(m_data + (start >> 3), bytes, count);
            m_position = start + 8 * static_cast<uint64_t>(count);
        }

    private:
        BRANNOCK_NOINLINE void PutSynced(uint64_t value, uint32_t bits)
        {
            m_writer.SetBitPosition(m_position);
            m_writer.WriteBits(value, bits);
            Reload();
        }

        BRANNOCK_NOINLINE void RunSynced(const void* bytes, size_t count)
        {
            m_writer.SetBitPosition(m_position);
            m_writer.WriteBytes(bytes, count);
            Reload();
        }

        void Reload()
        {
            m_position = m_writer.GetBitPosition();
            m_data = m_writer.GetBuffer().GetData();
            m_size = m_writer.GetBuffer().GetSize();
        }

        Buffer::Writer& m_writer;
        uint64_t m_position;
        uint8_t* m_data;
        size_t m_size;
    };

    // Writes into a Buffer that already has room for the whole field list
    // (RoomFor), so no field checks anything: the pending bits gather in a
    // 64-bit word that goes out eight bytes at a time. The bytes are the
    // cursor's, bit for bit. Must not outlive the field list it walks.
    class RoomyFieldWriter : public FieldEncoder<RoomyFieldWriter>
    {
    public:
        // Whether `writer`'s Buffer holds `bits` more bits from its position
        // and the eight bytes the last word store touches.
        static bool RoomFor(const Buffer::Writer& writer, uint64_t bits)
        {
            const uint64_t end = writer.GetBitPosition() + bits;
            return (end >> 3) + sizeof(uint64_t) <= writer.GetBuffer().GetSize();
        }

        explicit RoomyFieldWriter(Buffer::Writer& writer)
            : m_writer(writer),
              m_data(writer.GetBuffer().GetData()),
              m_out(m_data + (writer.GetBitPosition() >> 3)),
              m_bits(static_cast<uint32_t>(writer.GetBitPosition() & 7)),
              // The bits below the position stay; those above it are cleared.
              m_word(*m_out & ((uint64_t(1) << m_bits) - 1))
        {
        }
        // The pending bits out; the bytes past them stay as they were.
        ~RoomyFieldWriter()
        {
            BitWords::StoreLowBytes(m_out, m_word, (m_bits + 7) / 8);
            m_writer.SetBitPosition(8 * static_cast<uint64_t>(m_out - m_data) + m_bits);
        }
        RoomyFieldWriter(const RoomyFieldWriter&) = delete;
        RoomyFieldWriter& operator=(const RoomyFieldWriter&) = delete;

        BRANNOCK_ALWAYS_INLINE void Put(uint64_t value, uint32_t bits)
        {
            const uint64_t field = BitWords::LowBits(value, bits);
            const uint32_t room = 64 - m_bits;
            m_word |= field << m_bits;
            m_bits += bits;
            if (m_bits >= 64)
            {
                std::memcpy(m_out, &m_word, sizeof(m_word));
                m_out += sizeof(m_word);
                m_bits -= 64;
                // What did not fit; nothing when the field ended the word.
                m_word = room >= 64 ? 0 : field >> room;
            }
        }

        void Run(const void* bytes, size_t count)
        {
            // The pending bits out, then the run from the next byte boundary.
            const uint32_t pending = (m_bits + 7) / 8;
            BitWords::StoreLowBytes(m_out, m_word, pending);
            m_out += pending;
            if (count != 0)
                std::memcpy(m_out, bytes, count);
            m_out += count;
            m_word = 0;
            m_bits = 0;
        }

    private:
        Buffer::Writer& m_writer;
        uint8_t* const m_data;
        uint8_t* m_out;
        uint32_t m_bits;
        uint64_t m_word;
    };

    // Walks a whole field list into a Buffer with room for it, as one
    // stretch of straight-line code.
    template <class Record>
    BRANNOCK_FLATTEN void WriteFieldListWithRoom(Buffer::Writer& writer, Record& fields)
    {
        RoomyFieldWriter stream(writer);
        fields.Fields(stream);
    }

    // Writes `record`'s field list at the cursor: without per-field checks
    // when the Buffer already has room for all of it, otherwise field by
    // field, growing the Buffer as the cursor does. The same bytes either way.
    template <class Record>
    BRANNOCK_ALWAYS_INLINE void WriteFieldList(Buffer::Writer& writer, const Record& record)
    {
        Record& fields = const_cast<Record&>(record);
        FieldBound bound;
        fields.Fields(bound);
        if (RoomyFieldWriter::RoomFor(writer, bound.GetBits())) [[likely]]
            return WriteFieldListWithRoom(writer, fields);
        FieldWriter stream(writer);
        fields.Fields(stream);
    }

    // Reads through the cursor's rules. The position and the Buffer's bytes
    // stay in members of their own; where the cursor's own checks are needed
    // (the end of the payload, Strings) the position goes to the cursor and
    // back. Must not outlive the field list it walks.
    class FieldReader
    {
    public:
        static constexpr bool kReading = true;

        explicit FieldReader(Buffer::Reader& reader)
            : m_reader(reader),
              m_position(reader.GetBitPosition()),
              m_data(reader.GetBuffer().GetData()),
              m_size(reader.GetBuffer().GetSize())
        {
        }
        ~FieldReader() { m_reader.SetBitPosition(m_position); }
        FieldReader(const FieldReader&) = delete;
        FieldReader& operator=(const FieldReader&) = delete;

        template <class T>
        void VarInt(T& field)
        {
            field = static_cast<T>(ReadVarInt());
        }

        template <class Kept, class T>
        void VarIntReadAs(T& field)
        {
            field = static_cast<T>(static_cast<Kept>(ReadVarInt()));
        }

        template <uint32_t kBits, class T>
        void Bits(T& field)
        {
            field = static_cast<T>(Get(kBits));
        }

        void RawFloat(float& field) { field = std::bit_cast<float>(static_cast<uint32_t>(Get(32))); }

        void Bool(bool& field) { field = Get(1) == 1; }

        // A length beyond the bytes left marks the payload malformed and
        // leaves the String empty; nothing of that length is allocated.
        void Text(String& field)
        {
            const size_t length = static_cast<size_t>(ReadVarInt() & Serialization::kStringLengthMask);
            const uint64_t start = BitWords::AlignedUp(m_position);
            if (m_malformed || (start >> 3) + length > m_size) [[unlikely]]
            {
                field.clear();
                m_malformed = true;
                return;
            }
            field.assign(reinterpret_cast<const char*>(m_data) + (start >> 3), length);
            m_position = start + 8 * static_cast<uint64_t>(length);
        }

        // A failed byte read leaves its destination alone: the run starts from
        // zero so that a reused record does not keep its old bytes.
        template <class... Fields>
        void Bytes(Fields&... fields)
        {
            static_assert((std::is_same_v<Fields, uint8_t> && ...));
            uint8_t run[sizeof...(Fields)] = {};
            const uint64_t start = BitWords::AlignedUp(m_position);
            if ((start >> 3) + sizeof(run) <= m_size)
            {
                std::memcpy(run, m_data + (start >> 3), sizeof(run));
                m_position = start + 8 * sizeof(run);
            }
            else
            {
                m_reader.SetBitPosition(m_position);
                m_reader.ReadBytes(run, sizeof(run));
                m_position = m_reader.GetBitPosition();
            }
            size_t i = 0;
            ((fields = run[i++]), ...);
        }

        void PackedPosition(float& x, float& y, float& z) { Serialization::UnpackPosition(Get(64), x, y, z); }

        void PackedAngles(float& a, float& b)
        {
            Serialization::UnpackAngles(static_cast<uint32_t>(Get(32)), a, b);
        }

        template <class Record>
        void Nested(Record& record)
        {
            record.Fields(*this);
        }

        // Keeps the count's low bits, resizes `list` to exactly that count (new
        // entries default-constructed with the current allocator) and reads
        // every entry in order. A count that the bits left could not carry,
        // even with every entry as short as its type allows, marks the payload
        // malformed and empties the list. The rule holds before every entry,
        // not just the first: early entries whose Strings eat the payload
        // would otherwise leave the rest to be built from nothing, as
        // all-zero entries past the end. May throw std::bad_alloc.
        template <uint64_t kMaxCount, class T, class Entry>
        void List(Vector<T>& list, Entry&& entry)
        {
            const uint64_t count = ReadVarInt() & kMaxCount;
            const uint64_t minimumBits = MinimumEntryBits<T>();
            if (m_malformed || count > BitsLeft() / minimumBits) [[unlikely]]
            {
                list.clear();
                m_malformed = true;
                return;
            }
            // Entry by entry, so that a String that fails in an early entry
            // does not cost the construction of all the later ones.
            list.clear();
            list.reserve(static_cast<size_t>(count));
            for (uint64_t i = 0; i < count; ++i)
            {
                if (i > 0 && count - i > BitsLeft() / minimumBits) [[unlikely]]
                    m_malformed = true;
                else
                    entry(*this, list.emplace_back());
                if (m_malformed) [[unlikely]]
                {
                    list.clear();
                    return;
                }
            }
        }

        // Whether a field claimed more than the payload holds (Text, List).
        bool IsMalformed() const { return m_malformed; }

        // Throws MalformedPayload when IsMalformed.
        void ThrowIfMalformed() const
        {
            if (m_malformed) [[unlikely]]
                throw MalformedPayload();
        }

    private:
        BRANNOCK_ALWAYS_INLINE uint64_t BitsLeft() const
        {
            const uint64_t end = 8 * static_cast<uint64_t>(m_size);
            return end > m_position ? end - m_position : 0;
        }

        // What a slow path read and where the stream stands after it.
        struct Taken
        {
            uint64_t value;
            uint64_t position;
        };

        // 0 when the payload ends first, as the Reader says.
        BRANNOCK_ALWAYS_INLINE uint64_t Get(uint32_t bits)
        {
            uint64_t value = 0;
            if (BitWords::TryRead(m_data, m_size, m_position, value, bits)) [[likely]]
                return value;
            return Resume(GetSynced(m_reader, m_position, bits));
        }

        BRANNOCK_ALWAYS_INLINE uint64_t ReadVarInt()
        {
            uint64_t word, value;
            uint32_t bits;
            if (BitWords::TryPeek(m_data, m_size, m_position, word) &&
                Serialization::VarIntFromWord(word, value, bits)) [[likely]]
            {
                m_position += bits;
                return value;
            }
            return Resume(ReadVarIntSynced(m_reader, m_position));
        }

        uint64_t Resume(Taken taken)
        {
            m_position = taken.position;
            return taken.value;
        }

        // The slow paths take the position by value and hand it back, so that
        // the stream itself never leaves the caller's registers.
        BRANNOCK_NOINLINE static Taken GetSynced(Buffer::Reader& reader, uint64_t position, uint32_t bits)
        {
            uint64_t value = 0;
            reader.SetBitPosition(position);
            reader.ReadBits(value, bits);
            return {value, reader.GetBitPosition()};
        }

        BRANNOCK_NOINLINE static Taken ReadVarIntSynced(Buffer::Reader& reader, uint64_t position)
        {
            reader.SetBitPosition(position);
            const uint64_t value = Serialization::ReadVarInt(reader);
            return {value, reader.GetBitPosition()};
        }

        Buffer::Reader& m_reader;
        uint64_t m_position;
        const uint8_t* m_data;
        size_t m_size;
        bool m_malformed = false;
    };

    // Implements a message's field slots by walking its one field list; no
    // message has a delta form, so the delta slots move nothing.
    template <class Derived, class Base>
    struct WithFieldList : Base
    {
        void SerializeFields(Buffer::Writer& writer) const final { WriteFieldList(writer, Self()); }
        void SerializeDelta(Buffer::Writer&) const final {}

        // Throws MalformedPayload when a field claims more than the payload
        // holds; the message is then partly read and is to be dropped.
        void DeserializeFields(Buffer::Reader& reader) final
        {
            if (!TryDeserializeFields(reader)) [[unlikely]]
                throw MalformedPayload();
        }

        // DeserializeFields without the throw, for the factories, which see
        // hostile payloads at the rate the network brings them: false when a
        // field claimed more than the payload holds.
        bool TryDeserializeFields(Buffer::Reader& reader)
        {
            FieldReader stream(reader);
            const_cast<Derived&>(Self()).Fields(stream);
            return !stream.IsMalformed();
        }
        void DeserializeDelta(Buffer::Reader&) final {}

        uint64_t GetBoundBits() const final
        {
            FieldBound bound;
            Framed{Self()}.Fields(bound);
            return bound.GetBits();
        }

        // Base::Serialize where the message's type is known: the opcode and
        // the fields in one walk, without a virtual call; the same bytes.
        void Serialize(Buffer::Writer& writer) const { WriteFieldList(writer, Framed{Self()}); }

    protected:
        using Base::Base;

    private:
        // The opcode as 8 raw bits, then the field list.
        struct Framed
        {
            const Derived& message;

            template <class Stream>
            void Fields(Stream& s)
            {
                const uint8_t opcode = message.GetOpcode();
                s.template Bits<Base::kOpcodeBits>(opcode);
                const_cast<Derived&>(message).Fields(s);
            }
        };

        const Derived& Self() const { return static_cast<const Derived&>(*this); }
    };
}
