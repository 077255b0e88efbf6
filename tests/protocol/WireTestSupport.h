/*
 * Helpers for wire-format tests: hex text becomes byte vectors, a message is serialized through a
 * fresh Buffer::Writer and compared as bytes, and bytes are read back through a ViewBuffer and a
 * factory's Extract. DecodeAs narrows the factory's result to one expected message type and
 * records a test failure otherwise. ExpectSameMovement compares poses bit for bit.
 * LimitedAllocator wraps another allocator so tests can make allocations fail after a set number
 * of requests.
 */
#pragma once

#include "framework/Allocator.h"
#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "protocol/Movement.h"
#include "sim/HexBytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Brannock::Testing
{
    using Bytes = std::vector<uint8_t>;

    // "02 22 03" -> {0x02, 0x22, 0x03}.
    inline Bytes FromHex(const std::string& text)
    {
        Bytes bytes;
        // A malformed string records a non-fatal failure; the vector is still returned so the
        // caller's own checks run and report too.
        if (!Farlink::Sim::ForEachHexByte(text, [&](uint8_t byte) { bytes.push_back(byte); }))
            ADD_FAILURE() << "not hexadecimal pairs: " << text;
        return bytes;
    }

    // `head` is taken by value, so the caller's vector is left as it was and the extended copy is
    // returned.
    inline Bytes Concat(Bytes head, const Bytes& tail)
    {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    }

    // Runs `write` on a fresh Writer and returns the payload it produced.
    template <class Write>
    Bytes Written(Write&& write)
    {
        Buffer buffer;
        Buffer::Writer writer(buffer);
        write(writer);
        // Only the first GetBytePosition() bytes count as the payload, whatever else the buffer
        // holds.
        return Bytes(buffer.GetData(), buffer.GetData() + writer.GetBytePosition());
    }

    template <class Message>
    Bytes Encode(const Message& message)
    {
        return Written([&](Buffer::Writer& writer) { message.Serialize(writer); });
    }

    template <class Factory>
    auto Decode(const Bytes& bytes)
    {
        // The view reads the caller's vector in place, so `bytes` must stay alive while Extract
        // runs; whatever Extract returns is passed through unchanged.
        ViewBuffer view(bytes.data(), bytes.size());
        Buffer::Reader reader(view);
        return Factory::Extract(reader);
    }

    // Decodes and checks that the built message is a T.
    template <class T, class Factory>
    UniquePtr<T> DecodeAs(const Bytes& bytes)
    {
        auto message = Decode<Factory>(bytes);
        // A null result or a message of another type both fail; in the second case the built
        // message is destroyed when `message` goes out of scope.
        if (!message || dynamic_cast<T*>(message.get()) == nullptr)
        {
            ADD_FAILURE() << "no message of opcode " << int(T::Opcode) << " was built";
            return UniquePtr<T>();
        }
        // release() hands ownership over to the new pointer; static_cast is enough because
        // dynamic_cast has just confirmed the type.
        return UniquePtr<T>(static_cast<T*>(message.release()));
    }

    // Comparing bit patterns makes 0.0 and -0.0 differ and lets a NaN match an identical NaN,
    // which operator== would not.
    inline uint32_t BitsOf(float value) { return std::bit_cast<uint32_t>(value); }

    inline void ExpectSameMovement(const Movement& expected, const Movement& actual)
    {
        EXPECT_EQ(BitsOf(expected.x), BitsOf(actual.x));
        EXPECT_EQ(BitsOf(expected.y), BitsOf(actual.y));
        EXPECT_EQ(BitsOf(expected.z), BitsOf(actual.z));
        EXPECT_EQ(BitsOf(expected.speed), BitsOf(actual.speed));
        EXPECT_EQ(BitsOf(expected.yaw), BitsOf(actual.yaw));
    }

    // The pose of the worked examples.
    inline Movement ExampleMovement() { return Movement{100.0f, -50.0f, 10.0f, 300.0f, 45.0f}; }
    inline constexpr const char* kExampleMovementHex = "22 03 00 19 00 50 00 00 00 00 96 43 00 00 34 42";

    // Passes the first `budget` requests on to `inner` and refuses the rest.
    class LimitedAllocator final : public Allocator
    {
    public:
        LimitedAllocator(Allocator& inner, size_t budget) : m_inner(inner), m_budget(budget) {}

        // The budget counts requests, not bytes: with budget 2 the first two calls reach `inner`
        // and every later call returns null without reaching it.
        void* Allocate(size_t size) override
        {
            if (m_budget == 0)
                return nullptr;
            --m_budget;
            return m_inner.Allocate(size);
        }

        // Free and Size always forward and never touch the budget, so freeing a block does not
        // give a request back.
        void Free(void* block) override { m_inner.Free(block); }
        size_t Size(void* block) override { return m_inner.Size(block); }

    private:
        // Held by reference: `inner` must outlive this allocator.
        Allocator& m_inner;
        size_t m_budget;
    };
}
