#pragma once

#include "framework/Allocator.h"
#include "framework/Buffer.h"
#include "protocol/ServerMessages.h"

#include <cstddef>
#include <cstdint>

// The block every send of the server serializes into: kBytes taken once per
// sending thread and reused for every message after, so that a send allocates
// nothing of its own. The block never grows: whether a message fits is told
// by the bound of its field list before anything is written, and a message
// that may not fit is not written at all. Single-threaded: each thread has
// its own (ThisThread).
class SendBuffer final
{
public:
    static constexpr size_t kBytes = 1024 * 1024;

    enum class Result
    {
        // The datagram (kind byte, opcode, fields) is ready.
        Ready,
        // The block could not be allocated; nothing was written.
        NoMemory,
        // The message may be larger than the block (its field list's bound
        // is); nothing was written.
        TooLarge,
    };

    // The calling thread's buffer, made on its first call (its block comes
    // from the default allocator) and destroyed when the thread ends.
    static SendBuffer& ThisThread();

    // Writes the kind byte of a raw message and `message` from the start of
    // the block, replacing what the previous call wrote.
    Result Serialize(const Brannock::ServerMessage& message);

    // What the last Serialize wrote: valid until the next call on this thread.
    uint8_t* Datagram() { return m_buffer.GetData(); }
    uint32_t DatagramSize() const { return m_datagramBytes; }

    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;

private:
    // Hands out the block once and refuses every further request, so that a
    // writer stops at the end of the block instead of growing it.
    class OneBlock final : public Brannock::Allocator
    {
    public:
        void* Allocate(size_t size) override;
        void Free(void* block) override { Brannock::Allocator::GetDefault()->Free(block); }
        size_t Size(void* block) override { return Brannock::Allocator::GetDefault()->Size(block); }

        bool handedOut = false;
    };

    SendBuffer();

    OneBlock m_block;
    Brannock::Buffer m_buffer;
    uint32_t m_datagramBytes = 0;
};
