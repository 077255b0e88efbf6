#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "framework/Serialization.h"
#include "protocol/PackedEncodings.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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
    class FieldWriter
    {
    public:
        static constexpr bool kReading = false;

        explicit FieldWriter(Buffer::Writer& writer) : m_writer(writer) {}

        // A VarInt of the whole value.
        template <class T>
        void VarInt(const T& field)
        {
            Serialization::WriteVarInt(m_writer, static_cast<uint64_t>(field));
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
            m_writer.WriteBits(static_cast<uint64_t>(field), kBits);
        }

        // A float's IEEE-754 pattern as 32 raw bits.
        void RawFloat(const float& field) { m_writer.WriteBits(std::bit_cast<uint32_t>(field), 32); }

        void Bool(const bool& field) { m_writer.WriteBits(field ? 1 : 0, 1); }

        void Text(const String& field) { Serialization::WriteString(m_writer, field); }

        // The bytes in one run from the next byte boundary.
        template <class... Fields>
        void Bytes(const Fields&... fields)
        {
            static_assert((std::is_same_v<Fields, uint8_t> && ...));
            const uint8_t run[] = {fields...};
            m_writer.WriteBytes(run, sizeof(run));
        }

        void PackedPosition(const float& x, const float& y, const float& z)
        {
            m_writer.WriteBits(Serialization::PackPosition(x, y, z), 64);
        }

        void PackedAngles(const float& a, const float& b)
        {
            m_writer.WriteBits(Serialization::PackAngles(a, b), 32);
        }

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
        Buffer::Writer& m_writer;
    };

    class FieldReader
    {
    public:
        static constexpr bool kReading = true;

        explicit FieldReader(Buffer::Reader& reader) : m_reader(reader) {}

        template <class T>
        void VarInt(T& field)
        {
            field = static_cast<T>(Serialization::ReadVarInt(m_reader));
        }

        template <class Kept, class T>
        void VarIntReadAs(T& field)
        {
            field = static_cast<T>(static_cast<Kept>(Serialization::ReadVarInt(m_reader)));
        }

        template <uint32_t kBits, class T>
        void Bits(T& field)
        {
            uint64_t value = 0;
            m_reader.ReadBits(value, kBits);
            field = static_cast<T>(value);
        }

        void RawFloat(float& field)
        {
            uint64_t value = 0;
            m_reader.ReadBits(value, 32);
            field = std::bit_cast<float>(static_cast<uint32_t>(value));
        }

        void Bool(bool& field)
        {
            uint64_t bit = 0;
            m_reader.ReadBits(bit, 1);
            field = bit == 1;
        }

        void Text(String& field) { field = Serialization::ReadString(m_reader); }

        // A failed byte read leaves its destination alone: the run starts from
        // zero so that a reused record does not keep its old bytes.
        template <class... Fields>
        void Bytes(Fields&... fields)
        {
            static_assert((std::is_same_v<Fields, uint8_t> && ...));
            uint8_t run[sizeof...(Fields)] = {};
            m_reader.ReadBytes(run, sizeof(run));
            size_t i = 0;
            ((fields = run[i++]), ...);
        }

        void PackedPosition(float& x, float& y, float& z)
        {
            uint64_t packed = 0;
            m_reader.ReadBits(packed, 64);
            Serialization::UnpackPosition(packed, x, y, z);
        }

        void PackedAngles(float& a, float& b)
        {
            uint64_t packed = 0;
            m_reader.ReadBits(packed, 32);
            Serialization::UnpackAngles(static_cast<uint32_t>(packed), a, b);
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
            const size_t count = static_cast<size_t>(Serialization::ReadVarInt(m_reader) & kMaxCount);
            list.resize(count);
            for (T& each : list)
                entry(*this, each);
        }

    private:
        Buffer::Reader& m_reader;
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
