/*
 * Serializes outgoing messages into one preallocated block per thread. The constructor gets the
 * block through OneBlock, which grants a single allocation. Serialize checks the message's bit
 * bound before it writes anything.
 */
#include "server/SendBuffer.h"

void* SendBuffer::OneBlock::Allocate(size_t size)
{
    if (handedOut)
        return nullptr;
    handedOut = true;
    return Brannock::Allocator::GetDefault()->Allocate(size);
}

SendBuffer::SendBuffer()
    : m_buffer([this] {
          Brannock::ScopedAllocator scope(m_block);
          return Brannock::Buffer(kBytes);
      }())
{
}

SendBuffer& SendBuffer::ThisThread()
{
    thread_local SendBuffer buffer;
    return buffer;
}

SendBuffer::Result SendBuffer::Serialize(const Brannock::ServerMessage& message)
{
    m_datagramBytes = 0;
    // A size of 0 means the block could not be allocated.
    if (m_buffer.GetSize() == 0)
        return Result::NoMemory;
    // The kind byte, then the message.
    const uint64_t boundBytes = (8 + message.GetBoundBits() + 7) / 8;
    if (boundBytes > m_buffer.GetSize())
        return Result::TooLarge;
    Brannock::Buffer::Writer writer(m_buffer);
    writer.WriteBits(0, 8);
    message.Serialize(writer);
    m_datagramBytes = static_cast<uint32_t>(writer.GetBytePosition());
    return Result::Ready;
}
