#pragma once

#include "framework/Allocator.h"

#include <cstdint>
#include <string>

namespace Brannock
{
    // The first byte of every datagram.
    enum class PacketKind : uint8_t
    {
        Raw = 0,
        ClockSync = 1,
        Compressed = 2,
    };

    // A clock-sync datagram: the kind byte and the server time in milliseconds,
    // big-endian.
    constexpr uint32_t kClockSyncDatagramBytes = 9;

    // The longest message either program builds (the server's send buffer); a
    // compressed datagram claiming more is dropped unread.
    constexpr size_t kMaxMessageBytes = 1024 * 1024;

    // One datagram, kind byte first. Owns its bytes and returns them to the
    // allocator current at its construction. Single-threaded.
    class Packet : public AllocatorCompatible
    {
    public:
        // A copy of `size` datagram bytes (kind byte included); empty when the
        // allocation fails.
        Packet(const void* datagram, uint32_t size);
        virtual ~Packet();

        Packet(const Packet&) = delete;
        Packet& operator=(const Packet&) = delete;

        // The payload after the kind byte, and its length.
        uint8_t* GetData() { return m_data + 1; }
        uint32_t GetSize() const { return m_size - 1; }

        // The whole datagram.
        uint8_t* GetDatagram() { return m_data; }
        uint32_t GetDatagramSize() const { return m_size; }

        // Replaces a raw payload by its snappy form, in place, when that is
        // strictly shorter; otherwise, and for every other kind, nothing
        // changes. The compression output lies on the stack for payloads of
        // up to about 1.7 KiB and is otherwise a block of the current
        // allocator, freed before returning. The send rule
        // (NetworkingEndpoint::Send) calls it once per send; the datagram
        // size after it is what the networking library is given.
        void CompressForSending();

    protected:
        Packet() = default;

        uint8_t* m_data = nullptr;
        uint32_t m_size = 0;
    };

    // A datagram over bytes the caller owns (a serialisation buffer whose first
    // byte is reserved for the kind). Construction writes kind Raw into that
    // byte; destruction frees nothing. The bytes must outlive the view.
    class PacketView final : public Packet
    {
    public:
        PacketView(void* datagram, uint32_t size);
        ~PacketView() override;
    };

    // What a received datagram carries, read in place where possible.
    struct ReceivedDatagram
    {
        enum class Content
        {
            Nothing,
            Message,
            ClockSync,
        };

        Content content = Content::Nothing;
        // For Message: the message bytes, valid while the datagram and the
        // decompression buffer given to ReadDatagram are.
        const uint8_t* message = nullptr;
        uint32_t messageSize = 0;
        // For ClockSync: the server time in milliseconds.
        uint64_t serverTimeMs = 0;
    };

    // The receive rule shared by the server and the client: empty datagrams,
    // unknown kinds, compressed payloads that do not decompress or decompress
    // to nothing, and clock syncs shorter than 9 bytes give Nothing.
    // `decompressed` is the caller's scratch for kind Compressed.
    ReceivedDatagram ReadDatagram(const void* datagram, uint32_t size, std::string& decompressed);
}
