/*
 * Checks the datagram format that Packet and PacketView build and ReadDatagram parses: one kind
 * byte, then the payload. Sending compresses the payload with snappy inside the caller's own
 * buffer. It marks kind 2 only when the result is strictly shorter, and otherwise kind 0 for raw.
 * Receiving maps each kind to a message, a server clock reading or nothing, and ReadDatagram
 * decompresses into a string the caller supplies.
 */
#include "framework/Packet.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <string>

using Brannock::ReceivedDatagram;

namespace
{
    std::string Datagram(Brannock::Packet& packet)
    {
        // The whole datagram, kind byte included.
        return std::string(reinterpret_cast<const char*>(packet.GetDatagram()), packet.GetDatagramSize());
    }
}

TEST(PacketSend, CompressesOnlyWhenStrictlyShorterAndInPlace)
{
    // Serialisation buffers hold anything in the kind byte until the view
    // marks it raw.
    std::string shortMessage = "\x55" "abc";
    Brannock::PacketView small(shortMessage.data(), 4);
    // The size excludes the kind byte: 4 bytes give a 3-byte payload.
    EXPECT_EQ(small.GetSize(), 3u);
    small.CompressForSending();
    // Compressing "abc" would not be strictly shorter, so the kind byte becomes 0 and the payload
    // stays.
    EXPECT_EQ(Datagram(small), std::string("\0abc", 4));

    std::string zeros(201, '\0');
    Brannock::PacketView big(zeros.data(), 201);
    // 200 zero payload bytes compress to far less, so the datagram is rewritten in place with kind
    // 2.
    big.CompressForSending();
    const std::string compressed = Datagram(big);
    ASSERT_EQ(compressed[0], '\x02');
    ASSERT_LT(compressed.size(), 201u);
    EXPECT_EQ(static_cast<const void*>(big.GetDatagram()), zeros.data()) << "no second buffer";

    // A second send finds kind 2 and sends it as it is.
    big.CompressForSending();
    EXPECT_EQ(Datagram(big), compressed);

    std::string decompressed;
    // Reading back restores the 200 zero bytes of payload.
    const ReceivedDatagram received = Brannock::ReadDatagram(compressed.data(), compressed.size(), decompressed);
    ASSERT_EQ(received.content, ReceivedDatagram::Content::Message);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.message), received.messageSize),
              std::string(200, '\0'));
}

TEST(PacketSend, OwningPacketCopiesAndFreesThroughItsAllocator)
{
    const std::string bytes("\0xyz", 4);
    // The owning Packet copies the datagram into a block from the current allocator; GetData skips
    // the kind byte.
    Brannock::Packet packet(bytes.data(), 4);
    EXPECT_EQ(Datagram(packet), bytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetSize()), "xyz");
    EXPECT_EQ(packet.GetAllocator(), Brannock::Allocator::Get());
}

TEST(PacketReceive, TheReceiveRule)
{
    std::string tenAs;
    snappy::Compress("aaaaaaaaaa", 10, &tenAs);
    std::string nothing;
    snappy::Compress("", 0, &nothing);

    struct Case
    {
        const char* name;
        std::string datagram;
        ReceivedDatagram::Content content;
        std::string message;
        uint64_t serverTimeMs;
    };
    // Kind 0 is a message even with no payload. Kind 2 must decompress to something, so invalid or
    // empty output gives Nothing. Kind 1 needs eight time bytes, read most significant first, and
    // ignores extras, so 00…00 01 00 gives 256. Any other kind, or an empty datagram, gives
    // Nothing.
    const Case cases[] = {
        {"empty", "", ReceivedDatagram::Content::Nothing, "", 0},
        {"raw", std::string("\0hi", 3), ReceivedDatagram::Content::Message, "hi", 0},
        {"raw without payload", std::string("\0", 1), ReceivedDatagram::Content::Message, "", 0},
        {"compressed", "\x02" + tenAs, ReceivedDatagram::Content::Message, "aaaaaaaaaa", 0},
        {"compressed to nothing", "\x02" + nothing, ReceivedDatagram::Content::Nothing, "", 0},
        {"not snappy", "\x02\x05zz", ReceivedDatagram::Content::Nothing, "", 0},
        {"claims 4 GiB", std::string("\x02\xff\xff\xff\xff\x0f", 6), ReceivedDatagram::Content::Nothing, "", 0},
        {"clock sync", std::string("\x01\x01\x02\x03\x04\x05\x06\x07\x08", 9), ReceivedDatagram::Content::ClockSync,
         "", 0x0102030405060708},
        {"clock sync with extra bytes", std::string("\x01\0\0\0\0\0\0\x01\x00\xee", 10),
         ReceivedDatagram::Content::ClockSync, "", 256},
        {"short clock sync", std::string("\x01\0\0\0\0", 5), ReceivedDatagram::Content::Nothing, "", 0},
        {"kind 3", "\x03hello", ReceivedDatagram::Content::Nothing, "", 0},
        {"kind 255", "\xffhello", ReceivedDatagram::Content::Nothing, "", 0},
    };
    for (const Case& c : cases)
    {
        std::string decompressed;
        const ReceivedDatagram received =
            Brannock::ReadDatagram(c.datagram.data(), static_cast<uint32_t>(c.datagram.size()), decompressed);
        EXPECT_EQ(received.content, c.content) << c.name;
        // The payload is compared only for messages.
        if (received.content == ReceivedDatagram::Content::Message)
        {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.message), received.messageSize), c.message)
                << c.name;
        }
        // Datagrams other than clock syncs report a server time of 0.
        EXPECT_EQ(received.serverTimeMs, c.serverTimeMs) << c.name;
    }
}
