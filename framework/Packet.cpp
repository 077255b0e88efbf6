/*
 * Builds, compresses and reads framework datagrams, whose first byte is a PacketKind. A Packet
 * owns a copy from its allocator, while a PacketView writes over caller bytes. The send path
 * compresses in place, and ReadDatagram turns a received datagram into a message, a clock sync or
 * nothing.
 */
#include "framework/Packet.h"

#include <snappy.h>

#include <cstring>

namespace Brannock
{
    namespace
    {
        constexpr size_t kStackCompressionBytes = 2048;
    }

    Packet::Packet(const void* datagram, uint32_t size)
    {
        // On failure m_data stays null and m_size 0, so the packet is empty and the destructor
        // frees nothing.
        m_data = static_cast<uint8_t*>(m_allocator->Allocate(size));
        if (m_data == nullptr)
            return;
        std::memcpy(m_data, datagram, size);
        m_size = size;
    }

    Packet::~Packet()
    {
        if (m_data != nullptr)
            m_allocator->Free(m_data);
    }

    void Packet::CompressForSending()
    {
        // An empty packet or any kind but Raw is left alone, so a second call after compressing
        // changes nothing.
        if (m_size < 1 || m_data[0] != static_cast<uint8_t>(PacketKind::Raw))
            return;
        // Messages as small as most are compressed on the stack; larger ones
        // into a block of the current allocator, like the rest of a send (the
        // client's scratch allocator, the server's heap); without that block
        // the packet goes out uncompressed.
        const size_t room = snappy::MaxCompressedLength(GetSize());
        char onStack[kStackCompressionBytes];
        // A null allocator marks the stack buffer, which is then never freed.
        Allocator* allocator = room > sizeof(onStack) ? Allocator::Get() : nullptr;
        char* compressed = allocator ? static_cast<char*>(allocator->Allocate(room)) : onStack;
        if (compressed == nullptr)
            return;
        size_t compressedSize = 0;
        snappy::RawCompress(reinterpret_cast<const char*>(GetData()), GetSize(), compressed, &compressedSize);
        // The copy back fits because the output is shorter: a 1000-byte payload compressing to 300
        // bytes leaves a 301-byte datagram, kind byte included.
        if (compressedSize < GetSize())
        {
            m_data[0] = static_cast<uint8_t>(PacketKind::Compressed);
            std::memcpy(GetData(), compressed, compressedSize);
            m_size = static_cast<uint32_t>(compressedSize) + 1;
        }
        if (allocator)
            allocator->Free(compressed);
    }

    PacketView::PacketView(void* datagram, uint32_t size)
    {
        m_data = static_cast<uint8_t*>(datagram);
        m_size = size;
        // Overwrites the reserved first byte, so the view starts Raw whatever the buffer held.
        m_data[0] = static_cast<uint8_t>(PacketKind::Raw);
    }

    PacketView::~PacketView()
    {
        // With m_data null, the base destructor that runs next frees nothing, leaving the caller's
        // bytes alone.
        m_data = nullptr;
        m_size = 0;
    }

    ReceivedDatagram ReadDatagram(const void* datagram, uint32_t size, std::string& decompressed)
    {
        ReceivedDatagram result;
        if (size == 0)
            return result;
        const auto* bytes = static_cast<const uint8_t*>(datagram);
        const uint8_t* payload = bytes + 1;
        // size is at least 1 here, so this cannot wrap; a Raw datagram holding only the kind byte
        // gives an empty message.
        const uint32_t payloadSize = size - 1;
        switch (static_cast<PacketKind>(bytes[0]))
        {
        case PacketKind::Raw:
            result.content = ReceivedDatagram::Content::Message;
            result.message = payload;
            result.messageSize = payloadSize;
            break;
        case PacketKind::Compressed:
        {
            decompressed.clear();
            // The length header is the sender's claim; a few bytes must not
            // make us reserve gigabytes.
            size_t claimedBytes = 0;
            if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(payload), payloadSize, &claimedBytes) ||
                claimedBytes > kMaxMessageBytes)
                break;
            if (!snappy::Uncompress(reinterpret_cast<const char*>(payload), payloadSize, &decompressed) ||
                decompressed.empty())
                break;
            result.content = ReceivedDatagram::Content::Message;
            result.message = reinterpret_cast<const uint8_t*>(decompressed.data());
            result.messageSize = static_cast<uint32_t>(decompressed.size());
            break;
        }
        case PacketKind::ClockSync:
            if (payloadSize < 8)
                break;
            result.content = ReceivedDatagram::Content::ClockSync;
            // Big-endian: payload bytes 00 00 00 00 00 00 01 02 give 258 ms.
            for (int i = 0; i < 8; ++i)
                result.serverTimeMs = (result.serverTimeMs << 8) | payload[i];
            break;
        }
        // A kind matching no case falls through to here and returns Nothing.
        return result;
    }
}
