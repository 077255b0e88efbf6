// Encode and decode cost of the messages on the hot paths: the movement report
// and its relay (every 100 ms per player), and a join request with a full set
// of gear. One iteration is one message, taken in turn from a set of varied
// ones (ids, ticks, positions, speeds and facings from a seeded generator);
// decode includes building the message through its factory and releasing it.
// Every figure carries the allocations per message, counted over every
// allocation function of the process (AllocationCount.h).
//
// The relayed move also runs side by side with two baselines doing the same
// work in the same run: a straightforward LSB-first bit writer and reader for
// the same fields (the same bytes), and protobuf with the same fields, its
// received message reused. BM_MoveRoundTrip decodes as the client library
// does (ServerMessageFactory::Extract, then the handler table);
// BM_MoveCodecInPlace decodes into a message that exists, the codec alone.
#include "bench/AllocationCount.h"
#include "bench/SideBySide.h"
#include "character_move.pb.h"
#include "framework/Buffer.h"
#include "protocol/ClientMessageFactory.h"
#include "protocol/MessageHandlerTable.h"
#include "protocol/PackedEncodings.h"
#include "protocol/ServerMessageFactory.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

using namespace Brannock;

namespace
{
    constexpr size_t kSendBufferBytes = 65536;
    constexpr int kGearItems = 20;
    // Varied messages per set; a power of two, cycled through.
    constexpr size_t kVariedMessages = 4096;

    // Moves as four players in a world make them: small ids, ticks 100 ms
    // apart with jitter, positions anywhere in the packed range, speeds and
    // facings of every kind.
    std::vector<NotifyCharacterMove> VariedMoves()
    {
        std::mt19937 random(20261217);
        std::uniform_real_distribution<float> coordinate(-500000.0f, 500000.0f);
        std::uniform_real_distribution<float> speed(0.0f, 800.0f);
        std::uniform_real_distribution<float> yaw(-180.0f, 180.0f);
        std::uniform_int_distribution<uint32_t> player(0, 3);
        std::uniform_int_distribution<uint64_t> jitter(0, 40);
        std::vector<NotifyCharacterMove> moves(kVariedMessages);
        uint64_t tick = 1734331200123;
        for (NotifyCharacterMove& move : moves)
        {
            move.id = player(random);
            tick += 80 + jitter(random);
            move.tick = tick;
            move.movement = {coordinate(random), coordinate(random), coordinate(random) / 50.0f, speed(random),
                             yaw(random)};
        }
        return moves;
    }

    std::vector<CharacterMoveRequest> VariedMoveRequests()
    {
        std::vector<CharacterMoveRequest> requests(kVariedMessages);
        const std::vector<NotifyCharacterMove> moves = VariedMoves();
        for (size_t i = 0; i < kVariedMessages; ++i)
        {
            requests[i].movement = moves[i].movement;
            requests[i].tick = moves[i].tick;
        }
        return requests;
    }

    // Join requests with gear names of varied lengths.
    std::vector<AuthenticationRequest> VariedJoinRequests()
    {
        std::mt19937 random(385);
        std::uniform_int_distribution<size_t> length(4, 40);
        const std::vector<NotifyCharacterMove> moves = VariedMoves();
        std::vector<AuthenticationRequest> requests(64);
        for (size_t r = 0; r < requests.size(); ++r)
        {
            AuthenticationRequest& request = requests[r];
            request.version = String("385f9dd");
            request.movement = moves[r].movement;
            request.house = static_cast<uint8_t>(r % 5);
            request.gender = static_cast<uint8_t>(r % 2);
            request.clientState = 3;
            for (int i = 0; i < kGearItems; ++i)
            {
                const std::string id = "Gear_" + std::string(length(random), 'a' + static_cast<char>(i % 26));
                const std::string variation = "Variation_" + std::to_string(length(random));
                request.gear.push_back(GearItem{String(id.c_str()), String(variation.c_str()), i % 4 != 0,
                                                static_cast<uint8_t>(i), 0, 1});
            }
        }
        return requests;
    }

    void CountAllocations(benchmark::State& state, uint64_t before)
    {
        state.counters["allocs"] = benchmark::Counter(static_cast<double>(Bench::AllocationCount() - before),
                                                      benchmark::Counter::kAvgIterations);
    }

    template <class Message>
    void Encode(benchmark::State& state, const std::vector<Message>& messages)
    {
        Buffer buffer(kSendBufferBytes);
        size_t bytes = 0;
        size_t i = 0;
        const uint64_t before = Bench::AllocationCount();
        for (auto _ : state)
        {
            Buffer::Writer writer(buffer);
            messages[i++ % messages.size()].Serialize(writer);
            bytes += writer.GetBytePosition();
            benchmark::DoNotOptimize(buffer.GetData());
            benchmark::ClobberMemory();
        }
        CountAllocations(state, before);
        state.SetItemsProcessed(state.iterations());
        state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
    }

    template <class Factory, class Message>
    void Decode(benchmark::State& state, const std::vector<Message>& messages)
    {
        std::vector<std::vector<uint8_t>> payloads;
        for (const Message& message : messages)
        {
            Buffer buffer(kSendBufferBytes);
            Buffer::Writer writer(buffer);
            message.Serialize(writer);
            payloads.emplace_back(buffer.GetData(), buffer.GetData() + writer.GetBytePosition());
        }
        size_t i = 0;
        const uint64_t before = Bench::AllocationCount();
        for (auto _ : state)
        {
            const std::vector<uint8_t>& payload = payloads[i++ % payloads.size()];
            ViewBuffer view(payload.data(), payload.size());
            Buffer::Reader reader(view);
            auto built = Factory::Extract(reader);
            benchmark::DoNotOptimize(built.get());
        }
        CountAllocations(state, before);
        state.SetItemsProcessed(state.iterations());
    }
}

static void BM_EncodeCharacterMoveRequest(benchmark::State& state) { Encode(state, VariedMoveRequests()); }
static void BM_DecodeCharacterMoveRequest(benchmark::State& state) { Decode<ClientMessageFactory>(state, VariedMoveRequests()); }
static void BM_EncodeNotifyCharacterMove(benchmark::State& state) { Encode(state, VariedMoves()); }
static void BM_DecodeNotifyCharacterMove(benchmark::State& state) { Decode<ServerMessageFactory>(state, VariedMoves()); }
static void BM_EncodeAuthenticationRequest20Gear(benchmark::State& state) { Encode(state, VariedJoinRequests()); }
static void BM_DecodeAuthenticationRequest20Gear(benchmark::State& state) { Decode<ClientMessageFactory>(state, VariedJoinRequests()); }

BENCHMARK(BM_EncodeCharacterMoveRequest);
BENCHMARK(BM_DecodeCharacterMoveRequest);
BENCHMARK(BM_EncodeNotifyCharacterMove);
BENCHMARK(BM_DecodeNotifyCharacterMove);
BENCHMARK(BM_EncodeAuthenticationRequest20Gear);
BENCHMARK(BM_DecodeAuthenticationRequest20Gear);

namespace
{
    // An LSB-first bit writer over a 64-bit accumulator, flushed a word at a
    // time, as one would write it for these fields; VarInts as 8-bit groups.
    // `out` must have 8 bytes of room past the message.
    class BitWriter
    {
    public:
        explicit BitWriter(uint8_t* out) : m_out(out), m_start(out) {}

        // `value` holds no bits above `bits` (1 to 64).
        void Put(uint64_t value, uint32_t bits)
        {
            m_word |= value << m_bits;
            const uint32_t total = m_bits + bits;
            if (total < 64)
            {
                m_bits = total;
                return;
            }
            std::memcpy(m_out, &m_word, 8);
            m_out += 8;
            m_bits = total - 64;
            m_word = m_bits == 0 ? 0 : value >> (bits - m_bits);
        }

        // The 8-bit groups gathered in a register and put at once.
        void PutVarInt(uint64_t value)
        {
            uint64_t groups = 0;
            uint32_t bits = 0;
            while (value >= 0x80 && bits < 56)
            {
                groups |= ((value & 0x7F) | 0x80) << bits;
                value >>= 7;
                bits += 8;
            }
            if (value >= 0x80)
            {
                Put(groups, bits);
                while (value >= 0x80)
                {
                    Put((value & 0x7F) | 0x80, 8);
                    value >>= 7;
                }
                Put(value, 8);
                return;
            }
            Put(groups | (value << bits), bits + 8);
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

    // Its reader: one unaligned 64-bit load per field, the end checked per
    // field (a read past it gives 0). The payload must have 9 readable bytes
    // past its end.
    class BitReader
    {
    public:
        BitReader(const uint8_t* data, size_t size) : m_data(data), m_bitCount(uint64_t{size} * 8) {}

        // 1 to 64 bits.
        uint64_t Get(uint32_t bits)
        {
            if (m_position + bits > m_bitCount)
                return 0;
            const uint64_t byte = m_position >> 3;
            const uint32_t offset = static_cast<uint32_t>(m_position & 7);
            uint64_t word;
            std::memcpy(&word, m_data + byte, 8);
            uint64_t value = word >> offset;
            if (offset + bits > 64)
                value |= uint64_t{m_data[byte + 8]} << (64 - offset);
            m_position += bits;
            return bits == 64 ? value : value & ((uint64_t(1) << bits) - 1);
        }

        // Up to eight groups from one load; longer ones group by group.
        uint64_t GetVarInt()
        {
            const uint64_t byte = m_position >> 3;
            const uint32_t offset = static_cast<uint32_t>(m_position & 7);
            if (offset == 0 && m_position + 64 <= m_bitCount)
            {
                uint64_t word;
                std::memcpy(&word, m_data + byte, 8);
                uint64_t value = 0;
                for (uint32_t i = 0; i < 8; ++i)
                {
                    const uint64_t group = (word >> (8 * i)) & 0xFF;
                    value |= (group & 0x7F) << (7 * i);
                    if ((group & 0x80) == 0)
                    {
                        m_position += 8 * (i + 1);
                        return value;
                    }
                }
            }
            uint64_t value = 0;
            for (uint32_t shift = 0; shift < 64; shift += 7)
            {
                const uint64_t group = Get(8);
                value |= (group & 0x7F) << shift;
                if ((group & 0x80) == 0)
                    break;
            }
            return value;
        }

    private:
        const uint8_t* m_data;
        uint64_t m_bitCount;
        uint64_t m_position = 0;
    };

    size_t BitWriterEncode(const NotifyCharacterMove& move, uint8_t* out)
    {
        BitWriter writer(out);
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
        BitReader reader(data, size);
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

    // The varied moves in each form, and the round trips of both baselines.
    struct MoveCases
    {
        MoveCases() : moves(VariedMoves())
        {
            for (const NotifyCharacterMove& move : moves)
                protoMoves.push_back(ProtobufMove(move));
        }

        Bench::Candidate BitWriterCandidate()
        {
            return {"bitwriter", [this](size_t n) {
                        for (size_t i = 0; i < n; ++i)
                        {
                            const size_t size = BitWriterEncode(moves[i % kVariedMessages], bytes);
                            benchmark::DoNotOptimize(bytes);
                            BitReaderDecode(bytes, size, received);
                            benchmark::DoNotOptimize(received.tick);
                            benchmark::ClobberMemory();
                        }
                    }};
        }

        Bench::Candidate ProtobufCandidate()
        {
            return {"protobuf", [this](size_t n) {
                        for (size_t i = 0; i < n; ++i)
                        {
                            const farlink_bench::CharacterMove& proto = protoMoves[i % kVariedMessages];
                            const int size = static_cast<int>(proto.ByteSizeLong());
                            proto.SerializeToArray(bytes, size);
                            benchmark::DoNotOptimize(bytes);
                            protoReceived.ParseFromArray(bytes, size);
                            benchmark::DoNotOptimize(protoReceived.tick());
                            benchmark::ClobberMemory();
                        }
                    }};
        }

        std::vector<NotifyCharacterMove> moves;
        std::vector<farlink_bench::CharacterMove> protoMoves;
        NotifyCharacterMove received;
        farlink_bench::CharacterMove protoReceived;
        uint8_t bytes[64] = {};
        Buffer buffer{kSendBufferBytes};
    };

    // CompareInTurns, with every candidate's allocations per operation as
    // "<name>_allocs".
    void CompareCountingAllocations(benchmark::State& state, std::vector<Bench::Candidate> candidates)
    {
        std::vector<uint64_t> allocations(candidates.size(), 0);
        for (size_t c = 0; c < candidates.size(); ++c)
        {
            candidates[c].run = [run = std::move(candidates[c].run), &counted = allocations[c]](size_t n) {
                const uint64_t before = Bench::AllocationCount();
                run(n);
                counted += Bench::AllocationCount() - before;
            };
        }
        Bench::CompareInTurns(state, kRoundTripsPerTurn, candidates);
        const double operations = static_cast<double>(state.iterations()) * kRoundTripsPerTurn;
        for (size_t c = 0; c < candidates.size(); ++c)
            state.counters[candidates[c].name + "_allocs"] = static_cast<double>(allocations[c]) / operations;
    }

    // Encode into a buffer that exists, then receive as the client library
    // does: the factory builds the message from the current allocator, the
    // handler of its opcode reads it, and it is released.
    void BM_MoveRoundTrip(benchmark::State& state)
    {
        MoveCases cases;
        MessageHandlerTable<ServerMessageFactory> handlers;
        uint64_t sink = 0;
        ServerMessageTypes::Visit([&](auto tag) {
            using T = typename decltype(tag)::Type;
            handlers[T::Opcode] = [&sink](UniquePtr<ServerMessage>& message) {
                if constexpr (std::is_same_v<T, NotifyCharacterMove>)
                    sink += static_cast<NotifyCharacterMove&>(*message).tick;
            };
        });
        CompareCountingAllocations(state, {{"farlink",
                                            [&](size_t n) {
                                                for (size_t i = 0; i < n; ++i)
                                                {
                                                    Buffer::Writer writer(cases.buffer);
                                                    cases.moves[i % kVariedMessages].Serialize(writer);
                                                    handlers.Dispatch(cases.buffer.GetData(),
                                                                      static_cast<uint32_t>(writer.GetBytePosition()));
                                                    benchmark::DoNotOptimize(sink);
                                                    benchmark::ClobberMemory();
                                                }
                                            }},
                                           cases.BitWriterCandidate(), cases.ProtobufCandidate()});
    }
    BENCHMARK(BM_MoveRoundTrip)->Iterations(50);

    // The same, decoding into a message that exists.
    void BM_MoveCodecInPlace(benchmark::State& state)
    {
        MoveCases cases;
        CompareCountingAllocations(state, {{"farlink",
                                            [&](size_t n) {
                                                for (size_t i = 0; i < n; ++i)
                                                {
                                                    Buffer::Writer writer(cases.buffer);
                                                    cases.moves[i % kVariedMessages].Serialize(writer);
                                                    ViewBuffer payload(cases.buffer.GetData(),
                                                                       writer.GetBytePosition());
                                                    Buffer::Reader reader(payload);
                                                    uint64_t opcode = 0;
                                                    reader.ReadBits(opcode, 8);
                                                    cases.received.DeserializeFields(reader);
                                                    benchmark::DoNotOptimize(cases.received.tick);
                                                    benchmark::ClobberMemory();
                                                }
                                            }},
                                           cases.BitWriterCandidate(), cases.ProtobufCandidate()});
    }
    BENCHMARK(BM_MoveCodecInPlace)->Iterations(50);
}
