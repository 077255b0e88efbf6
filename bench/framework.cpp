// Bit-stream throughput: one "field group" is a 64-bit, a 32-bit and a 32-bit
// field written or read at whatever bit offset the stream has reached, which
// is how message fields follow one another.
#include "framework/Buffer.h"
#include "framework/Serialization.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace Brannock;

namespace
{
    // Number of groups written or read per benchmark iteration, the number of random values drawn,
    // and the item count each benchmark reports per iteration.
    constexpr int kGroupsPerRun = 1024;

    std::vector<uint64_t> RandomValues(size_t count)
    {
        // The fixed seed gives the write and read benchmarks the same values on every run, so the
        // reader decodes exactly the stream the writer produced.
        std::mt19937_64 random(42);
        std::vector<uint64_t> values(count);
        for (uint64_t& value : values)
            value = random();
        return values;
    }

    // A leading 3-bit field keeps every group off byte boundaries.
    void WriteGroups(Buffer::Writer& writer, const std::vector<uint64_t>& values)
    {
        writer.WriteBits(5, 3);
        for (int i = 0; i < kGroupsPerRun; ++i)
        {
            writer.WriteBits(values[i], 64);
            // The low and high halves of the same value follow the full 64 bits, so each group is
            // 128 bits; the mask keeps the low half within its 32-bit width.
            writer.WriteBits(values[i] & 0xFFFFFFFF, 32);
            writer.WriteBits(values[i] >> 32, 32);
        }
    }
}

static void BM_WriteFieldGroup(benchmark::State& state)
{
    const auto values = RandomValues(kGroupsPerRun);
    // 1024 groups of 16 bytes plus the 3 leading bits need 16385 bytes; the extra 16 bytes leave
    // room for that.
    Buffer buffer(kGroupsPerRun * 16 + 16);
    for (auto _ : state)
    {
        Buffer::Writer writer(buffer);
        WriteGroups(writer, values);
        // Passing the data pointer out keeps the writes from being removed as unused.
        benchmark::DoNotOptimize(buffer.GetData());
    }
    state.SetItemsProcessed(state.iterations() * kGroupsPerRun);
}
BENCHMARK(BM_WriteFieldGroup);

static void BM_ReadFieldGroup(benchmark::State& state)
{
    const auto values = RandomValues(kGroupsPerRun);
    Buffer buffer;
    Buffer::Writer writer(buffer);
    WriteGroups(writer, values);
    for (auto _ : state)
    {
        Buffer::Reader reader(buffer);
        uint64_t a, b, c, sum = 0;
        // Skips the leading 3-bit field, so the groups are read at the same bit offsets they were
        // written at.
        reader.ReadBits(a, 3);
        for (int i = 0; i < kGroupsPerRun; ++i)
        {
            reader.ReadBits(a, 64);
            reader.ReadBits(b, 32);
            reader.ReadBits(c, 32);
            // Folding every read value into the sum makes each read feed the result that
            // DoNotOptimize keeps.
            sum += a ^ b ^ c;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kGroupsPerRun);
}
BENCHMARK(BM_ReadFieldGroup);

// Varints of the sizes messages carry: ids, counts and the odd large value.
static std::vector<uint64_t> VarIntValues()
{
    std::mt19937_64 random(7);
    std::vector<uint64_t> values(kGroupsPerRun);
    for (uint64_t& value : values)
        value = random() >> (random() % 64);
    return values;
}

static void BM_WriteVarInt(benchmark::State& state)
{
    const auto values = VarIntValues();
    // Allows up to 10 bytes per value, plus slack.
    Buffer buffer(kGroupsPerRun * 10 + 16);
    for (auto _ : state)
    {
        Buffer::Writer writer(buffer);
        for (uint64_t value : values)
            Serialization::WriteVarInt(writer, value);
        benchmark::DoNotOptimize(buffer.GetData());
    }
    state.SetItemsProcessed(state.iterations() * kGroupsPerRun);
}
BENCHMARK(BM_WriteVarInt);

static void BM_ReadVarInt(benchmark::State& state)
{
    const auto values = VarIntValues();
    Buffer buffer;
    Buffer::Writer writer(buffer);
    for (uint64_t value : values)
        Serialization::WriteVarInt(writer, value);
    for (auto _ : state)
    {
        Buffer::Reader reader(buffer);
        uint64_t sum = 0;
        for (int i = 0; i < kGroupsPerRun; ++i)
            sum += Serialization::ReadVarInt(reader);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kGroupsPerRun);
}
BENCHMARK(BM_ReadVarInt);
