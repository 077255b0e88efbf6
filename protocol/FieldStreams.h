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
#include <type_traits>

// The two walkers of a field list. Every message and record lists its fields
// once, in wire order, as `template <class Stream> void Fields(Stream&)`; the
// writing stream sends them and the reading stream fills them, so the two
// directions cannot disagree. Both are header-only so that a whole field list
// compiles into straight-line code.
//
// Each operation takes the field by reference. The writing stream only reads
// it (a const message is walked through a const_cast that never writes); the
// reading stream assigns it, narrowing what arrives to the field's width by
// keeping the low bits. Nothing is checked: a truncated payload reads as 0,
// false or empty, exactly as the Reader and the field encodings say.
namespace Brannock::details
{
    // Both streams keep the cursor's position and the Buffer's bytes in
    // members of their own, which the compiler holds in registers across a
    // whole field list, and hand back to the cursor (the *Synced paths)
    // wherever the cursor's own checks are needed: growing the Buffer, the end
    // of the payload, Strings. A stream must not outlive the field list it
    // walks.
    class FieldWriter
    {
    public:
        static constexpr bool kReading = false;

        explicit FieldWriter(Buffer::Writer& writer) : m_writer(writer) { Reload(); }
        ~FieldWriter() { m_writer.SetBitPosition(m_position); }
        FieldWriter(const FieldWriter&) = delete;
        FieldWriter& operator=(const FieldWriter&) = delete;

        // A VarInt of the whole value.
        template <class T>
        BRANNOCK_ALWAYS_INLINE void VarInt(const T& field)
        {
            const auto value = static_cast<uint64_t>(field);
            if (value >> 56 != 0)
                return LongVarIntSynced(value);
            uint32_t bits;
            const uint64_t word = Serialization::VarIntWord(value, bits);
            Put(word, bits);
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
            Put(static_cast<uint64_t>(field), kBits);
        }

        // A float's IEEE-754 pattern as 32 raw bits.
        void RawFloat(const float& field) { Put(std::bit_cast<uint32_t>(field), 32); }

        void Bool(const bool& field) { Put(field ? 1 : 0, 1); }

        void Text(const String& field)
        {
            const size_t length = field.size() & Serialization::kStringLengthMask;
            VarInt(length);
            Run(field.data(), length);
        }

        // The bytes in one run from the next byte boundary.
        template <class... Fields>
        void Bytes(const Fields&... fields)
        {
            static_assert((std::is_same_v<Fields, uint8_t> && ...));
            const uint8_t run[] = {fields...};
            Run(run, sizeof(run));
        }

        void PackedPosition(const float& x, const float& y, const float& z)
        {
            Put(Serialization::PackPosition(x, y, z), 64);
        }

        void PackedAngles(const float& a, const float& b) { Put(Serialization::PackAngles(a, b), 32); }

        // A record with a field list of its own.
        template <class Record>
        void Nested(const Record& record)
        {
            const_cast<Record&>(record).Fields(*this);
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
                entry(*this, const_cast<T&>(list[i]));
        }

    private:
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

        BRANNOCK_NOINLINE void LongVarIntSynced(uint64_t value)
        {
            m_writer.SetBitPosition(m_position);
            Serialization::WriteVarInt(m_writer, value);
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

        void Text(String& field)
        {
            m_reader.SetBitPosition(m_position);
            field = Serialization::ReadString(m_reader);
            m_position = m_reader.GetBitPosition();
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
        // every entry in order. May throw std::bad_alloc.
        template <uint64_t kMaxCount, class T, class Entry>
        void List(Vector<T>& list, Entry&& entry)
        {
            const size_t count = static_cast<size_t>(ReadVarInt() & kMaxCount);
            list.resize(count);
            for (T& each : list)
                entry(*this, each);
        }

    private:
        // 0 when the payload ends first, as the Reader says.
        BRANNOCK_ALWAYS_INLINE uint64_t Get(uint32_t bits)
        {
            uint64_t value = 0;
            if (!BitWords::TryRead(m_data, m_size, m_position, value, bits))
                return GetSynced(bits);
            return value;
        }

        BRANNOCK_ALWAYS_INLINE uint64_t ReadVarInt()
        {
            uint64_t word, value;
            uint32_t bits;
            if (BitWords::TryPeek(m_data, m_size, m_position, word) &&
                Serialization::VarIntFromWord(word, value, bits))
            {
                m_position += bits;
                return value;
            }
            return ReadVarIntSynced();
        }

        BRANNOCK_NOINLINE uint64_t GetSynced(uint32_t bits)
        {
            uint64_t value = 0;
            m_reader.SetBitPosition(m_position);
            m_reader.ReadBits(value, bits);
            m_position = m_reader.GetBitPosition();
            return value;
        }

        BRANNOCK_NOINLINE uint64_t ReadVarIntSynced()
        {
            m_reader.SetBitPosition(m_position);
            const uint64_t value = Serialization::ReadVarInt(m_reader);
            m_position = m_reader.GetBitPosition();
            return value;
        }

        Buffer::Reader& m_reader;
        uint64_t m_position;
        const uint8_t* m_data;
        size_t m_size;
    };

    // Implements a message's two field slots by walking its one field list.
    template <class Derived, class Base>
    struct WithFieldList : Base
    {
        void SerializeFields(Buffer::Writer& writer) const final
        {
            FieldWriter stream(writer);
            const_cast<Derived&>(static_cast<const Derived&>(*this)).Fields(stream);
        }

        void DeserializeFields(Buffer::Reader& reader) final
        {
            FieldReader stream(reader);
            static_cast<Derived&>(*this).Fields(stream);
        }

    protected:
        using Base::Base;
    };
}
