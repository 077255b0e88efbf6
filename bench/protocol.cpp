// Encode and decode cost of the messages on the hot paths: the movement report
// and its relay (every 100 ms per player), and a join request with a full set
// of gear. One iteration is one message; decode includes building the message
// through its factory and releasing it.
//
// The relayed move also runs side by side with three baselines doing the same
// work in the same run: protobuf with the same fields, a hand-written
// byte-aligned LEB128 codec producing the same bytes, and a plain LSB-first
// bit writer and reader.
#include "bench/SideBySide.h"
#include "character_move.pb.h"
#include "framework/Buffer.h"
#include "protocol/ClientMessageFactory.h"
#include "protocol/PackedEncodings.h"
#include "protocol/ServerMessageFactory.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <string>

using namespace Brannock;

namespace
{
    constexpr size_t kSendBufferBytes = 65536;
    constexpr int kGearItems = 20;

    const Movement kPose{-48211.0f, 103554.0f, 912.0f, 377.25f, 271.5f};

    CharacterMoveRequest MoveRequest()
    {
        CharacterMoveRequest request;
        request.movement = kPose;
        request.tick = 1734331200123;
        return request;
    }

    NotifyCharacterMove MoveNotice()
    {
        NotifyCharacterMove notice;
        notice.id = 17;
        notice.tick = 1734331200123;
        notice.movement = kPose;
        return notice;
    }

    AuthenticationRequest JoinRequest()
    {
        AuthenticationRequest request;
        request.version = String("385f9dd");
        request.movement = kPose;
        request.house = 2;
        request.gender = 1;
        request.clientState = 3;
        for (int i = 0; i < kGearItems; ++i)
        {
            const std::string id = "Gear_Outfit_Piece_" + std::to_string(i);
            request.gear.push_back(GearItem{String(id.c_str()), String("Variation_02"), i % 4 != 0,
                static_cast<uint8_t>(i), 0, 1});
        }
        return request;
    }

    template <class Message>
    void Encode(benchmark::State& state, const Message& message)
    {
        Buffer buffer(kSendBufferBytes);
        size_t bytes = 0;
        for (auto _ : state)
        {
            Buffer::Writer writer(buffer);
            message.Serialize(writer);
            bytes = writer.GetBytePosition();
            benchmark::DoNotOptimize(buffer.GetData());
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations());
        state.counters["bytes"] = static_cast<double>(bytes);
    }

    template <class Factory, class Message>
    void Decode(benchmark::State& state, const Message& message)
    {
        Buffer buffer(kSendBufferBytes);
        Buffer::Writer writer(buffer);
        message.Serialize(writer);
        ViewBuffer payload(buffer.GetData(), writer.GetBytePosition());
        for (auto _ : state)
        {
            Buffer::Reader reader(payload);
            auto built = Factory::Extract(reader);
            benchmark::DoNotOptimize(built.get());
        }
        state.SetItemsProcessed(state.iterations());
    }
}

static void BM_EncodeCharacterMoveRequest(benchmark::State& state) { Encode(state, MoveRequest()); }
static void BM_DecodeCharacterMoveRequest(benchmark::State& state) { Decode<ClientMessageFactory>(state, MoveRequest()); }
static void BM_EncodeNotifyCharacterMove(benchmark::State& state) { Encode(state, MoveNotice()); }
static void BM_DecodeNotifyCharacterMove(benchmark::State& state) { Decode<ServerMessageFactory>(state, MoveNotice()); }
static void BM_EncodeAuthenticationRequest20Gear(benchmark::State& state) { Encode(state, JoinRequest()); }
static void BM_DecodeAuthenticationRequest20Gear(benchmark::State& state) { Decode<ClientMessageFactory>(state, JoinRequest()); }

BENCHMARK(BM_EncodeCharacterMoveRequest);
BENCHMARK(BM_DecodeCharacterMoveRequest);
BENCHMARK(BM_EncodeNotifyCharacterMove);
BENCHMARK(BM_DecodeNotifyCharacterMove);
BENCHMARK(BM_EncodeAuthenticationRequest20Gear);
BENCHMARK(BM_DecodeAuthenticationRequest20Gear);

namespace
{
    // Byte-aligned LEB128 with the end checked at every byte, as a careful
    // hand-written codec would: the NotifyCharacterMove bytes exactly.
    class Leb128Move
    {
    public:
        static size_t Encode(const NotifyCharacterMove& move, uint8_t* out)
        {
            uint8_t* p = out;
            *p++ = NotifyCharacterMove::Opcode;
            p = Put(p, move.id);
            p = Put(p, move.tick);
            const uint64_t position = Serialization::PackPosition(move.movement.x, move.movement.y, move.movement.z);
            std::memcpy(p, &position, 8);
            std::memcpy(p + 8, &move.movement.speed, 4);
            std::memcpy(p + 12, &move.movement.yaw, 4);
            return static_cast<size_t>(p + 16 - out);
        }

        static bool Decode(const uint8_t* p, size_t size, NotifyCharacterMove& move)
        {
            const uint8_t* end = p + size;
            if (p == end || *p++ != NotifyCharacterMove::Opcode)
                return false;
            uint64_t id = 0;
            if (!Get(p, end, id) || !Get(p, end, move.tick) || end - p < 16)
                return false;
            move.id = static_cast<uint32_t>(id);
            uint64_t position;
            std::memcpy(&position, p, 8);
            Serialization::UnpackPosition(position, move.movement.x, move.movement.y, move.movement.z);
            std::memcpy(&move.movement.speed, p + 8, 4);
            std::memcpy(&move.movement.yaw, p + 12, 4);
            return true;
        }

    private:
        static uint8_t* Put(uint8_t* p, uint64_t value)
        {
            while (value >= 0x80)
            {
                *p++ = static_cast<uint8_t>(value | 0x80);
                value >>= 7;
            }
            *p++ = static_cast<uint8_t>(value);
            return p;
        }

        static bool Get(const uint8_t*& p, const uint8_t* end, uint64_t& value)
        {
            value = 0;
            for (uint32_t shift = 0; shift < 64; shift += 7)
            {
                if (p == end)
                    return false;
                const uint8_t byte = *p++;
                value |= uint64_t(byte & 0x7F) << shift;
                if ((byte & 0x80) == 0)
                    return true;
            }
            return false;
        }
    };

    // A plain LSB-first bit writer over a 64-bit accumulator, and its reader
    // with the end checked per field; VarInts group by group.
    class PlainBitWriter
    {
    public:
        explicit PlainBitWriter(uint8_t* out) : m_out(out), m_start(out) {}

        void Put(uint64_t value, uint32_t bits)
        {
            if (bits < 64)
                value &= (uint64_t(1) << bits) - 1;
            m_word |= value << m_bits;
            if (m_bits + bits >= 64)
            {
                std::memcpy(m_out, &m_word, 8);
                m_out += 8;
                m_word = m_bits == 0 ? 0 : value >> (64 - m_bits);
                m_bits = m_bits + bits - 64;
            }
            else
            {
                m_bits += bits;
            }
        }

        void PutVarInt(uint64_t value)
        {
            do
            {
                const uint64_t group = value & 0x7F;
                value >>= 7;
                Put(group | (value != 0 ? 0x80 : 0), 8);
            } while (value != 0);
        }

        size_t Finish()
        {
            std::memcpy(m_out, &m_word, 8);
            return static_cast<size_t>(m_out - m_start) + (m_bits + 7) / 8;
        }

    private:
        uint8_t* m_out;
        uint8_t* m_start;
        uint64_t m_word = 0;
        uint32_t m_bits = 0;
    };

    class PlainBitReader
    {
    public:
        PlainBitReader(const uint8_t* data, size_t size) : m_data(data), m_bitCount(size * 8) {}

        uint64_t Get(uint32_t bits)
        {
            if (m_position + bits > m_bitCount)
                return 0;
            uint64_t value = 0;
            for (uint32_t got = 0; got < bits;)
            {
                const uint32_t offset = static_cast<uint32_t>(m_position & 7);
                const uint32_t take = std::min(8 - offset, bits - got);
                value |= uint64_t((m_data[m_position >> 3] >> offset) & ((1u << take) - 1)) << got;
                got += take;
                m_position += take;
            }
            return value;
        }

        uint64_t GetVarInt()
        {
            uint64_t value = 0;
            uint32_t shift = 0;
            uint64_t group;
            do
            {
                group = Get(8);
                value |= (group & 0x7F) << (shift % 64);
                shift += 7;
            } while (group & 0x80);
            return value;
        }

    private:
        const uint8_t* m_data;
        uint64_t m_bitCount;
        uint64_t m_position = 0;
    };

    size_t BitWriterEncode(const NotifyCharacterMove& move, uint8_t* out)
    {
        PlainBitWriter writer(out);
        writer.Put(NotifyCharacterMove::Opcode, 8);
        writer.PutVarInt(move.id);
        writer.PutVarInt(move.tick);
        writer.Put(Serialization::PackPosition(move.movement.x, move.movement.y, move.movement.z), 64);
        writer.Put(std::bit_cast<uint32_t>(move.movement.speed), 32);
        writer.Put(std::bit_cast<uint32_t>(move.movement.yaw), 32);
        return writer.Finish();
    }

    void BitReaderDecode(const uint8_t* data, size_t size, NotifyCharacterMove& move)
    {
        PlainBitReader reader(data, size);
        reader.Get(8);
        move.id = static_cast<uint32_t>(reader.GetVarInt());
        move.tick = reader.GetVarInt();
        Serialization::UnpackPosition(reader.Get(64), move.movement.x, move.movement.y, move.movement.z);
        move.movement.speed = std::bit_cast<float>(static_cast<uint32_t>(reader.Get(32)));
        move.movement.yaw = std::bit_cast<float>(static_cast<uint32_t>(reader.Get(32)));
    }

    farlink_bench::CharacterMove ProtobufMove(const NotifyCharacterMove& move)
    {
        farlink_bench::CharacterMove proto;
        proto.set_id(move.id);
        proto.set_tick(move.tick);
        proto.set_x(move.movement.x);
        proto.set_y(move.movement.y);
        proto.set_z(move.movement.z);
        proto.set_speed(move.movement.speed);
        proto.set_yaw(move.movement.yaw);
        return proto;
    }

    constexpr size_t kRoundTripsPerTurn = 20000;

    // Writes `message` at the start of `buffer` and hands a reader over what
    // was written to `read`.
    template <class Message, class Read>
    void WriteThenRead(Buffer& buffer, const Message& message, Read&& read)
    {
        Buffer::Writer writer(buffer);
        message.Serialize(writer);
        ViewBuffer payload(buffer.GetData(), writer.GetBytePosition());
        Buffer::Reader reader(payload);
        read(reader);
    }

    // Encode into a buffer that already exists, then decode through the
    // factory (a message built from the current allocator and released)
    // against protobuf parsing into a new message on the stack.
    void BM_MoveRoundTripBuilt(benchmark::State& state)
    {
        const NotifyCharacterMove notice = MoveNotice();
        Buffer buffer(kSendBufferBytes);
        const farlink_bench::CharacterMove proto = ProtobufMove(notice);
        uint8_t protoBytes[64];
        Bench::CompareInTurns(state, kRoundTripsPerTurn,
            {{"farlink",
                 [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         WriteThenRead(buffer, notice, [](Buffer::Reader& reader) {
                             auto built = ServerMessageFactory::Extract(reader);
                             benchmark::DoNotOptimize(built.get());
                         });
                     }
                 }},
                {"protobuf", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         const int size = static_cast<int>(proto.ByteSizeLong());
                         proto.SerializeToArray(protoBytes, size);
                         farlink_bench::CharacterMove parsed;
                         parsed.ParseFromArray(protoBytes, size);
                         benchmark::DoNotOptimize(parsed.tick());
                     }
                 }}});
    }
    BENCHMARK(BM_MoveRoundTripBuilt)->Iterations(50);

    // Encode and decode into a message that already exists, against the
    // three baselines doing the same.
    void BM_MoveRoundTripInPlace(benchmark::State& state)
    {
        const NotifyCharacterMove notice = MoveNotice();
        NotifyCharacterMove received;
        Buffer buffer(kSendBufferBytes);
        const farlink_bench::CharacterMove proto = ProtobufMove(notice);
        farlink_bench::CharacterMove protoReceived;
        uint8_t bytes[64];
        Bench::CompareInTurns(state, kRoundTripsPerTurn,
            {{"farlink",
                 [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         WriteThenRead(buffer, notice, [&](Buffer::Reader& reader) {
                             uint64_t opcode = 0;
                             reader.ReadBits(opcode, 8);
                             received.DeserializeFields(reader);
                         });
                         benchmark::DoNotOptimize(received.tick);
                         benchmark::ClobberMemory();
                     }
                 }},
                {"leb128",
                    [&](size_t n) {
                        for (size_t i = 0; i < n; ++i)
                        {
                            const size_t size = Leb128Move::Encode(notice, bytes);
                            benchmark::DoNotOptimize(bytes);
                            Leb128Move::Decode(bytes, size, received);
                            benchmark::DoNotOptimize(received.tick);
                            benchmark::ClobberMemory();
                        }
                    }},
                {"bitwriter",
                    [&](size_t n) {
                        for (size_t i = 0; i < n; ++i)
                        {
                            const size_t size = BitWriterEncode(notice, bytes);
                            benchmark::DoNotOptimize(bytes);
                            BitReaderDecode(bytes, size, received);
                            benchmark::DoNotOptimize(received.tick);
                            benchmark::ClobberMemory();
                        }
                    }},
                {"protobuf", [&](size_t n) {
                     for (size_t i = 0; i < n; ++i)
                     {
                         const int size = static_cast<int>(proto.ByteSizeLong());
                         proto.SerializeToArray(bytes, size);
                         benchmark::DoNotOptimize(bytes);
                         protoReceived.ParseFromArray(bytes, size);
                         benchmark::DoNotOptimize(protoReceived.tick());
                         benchmark::ClobberMemory();
                     }
                 }}});
    }
    BENCHMARK(BM_MoveRoundTripInPlace)->Iterations(50);
}
