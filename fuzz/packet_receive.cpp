// The receive rule over arbitrary datagrams, as either program meets them:
// ReadDatagram must agree with a plain reading of the kinds (snappy's own
// answer for kind 2), a payload sent through CompressForSending must come back
// unchanged, and clock-sync samples of any value must keep the client's clock
// arithmetic defined (the sanitizers judge that part).
#include "framework/Packet.h"
#include "framework/SynchronizedClock.h"
#include "tests/support/ManualTime.h"

#include <snappy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{
    void Check(bool condition)
    {
        if (!condition)
            __builtin_trap();
    }

    using Brannock::ReceivedDatagram;

    void CheckReadDatagram(const uint8_t* data, uint32_t size)
    {
        std::string decompressed;
        const ReceivedDatagram got = Brannock::ReadDatagram(data, size, decompressed);
        if (size == 0)
        {
            Check(got.content == ReceivedDatagram::Content::Nothing);
            return;
        }
        const auto* payload = reinterpret_cast<const char*>(data + 1);
        const size_t payloadSize = size - 1;
        switch (data[0])
        {
        case 0:
            Check(got.content == ReceivedDatagram::Content::Message);
            Check(got.message == data + 1 && got.messageSize == payloadSize);
            break;
        case 1:
            if (payloadSize < 8)
            {
                Check(got.content == ReceivedDatagram::Content::Nothing);
                break;
            }
            {
                uint64_t expected = 0;
                for (int i = 0; i < 8; ++i)
                    expected = (expected << 8) | data[1 + i];
                Check(got.content == ReceivedDatagram::Content::ClockSync && got.serverTimeMs == expected);
            }
            break;
        case 2:
        {
            size_t claimed = 0;
            std::string reference;
            const bool usable = snappy::GetUncompressedLength(payload, payloadSize, &claimed) &&
                                claimed <= Brannock::kMaxMessageBytes &&
                                snappy::Uncompress(payload, payloadSize, &reference) && !reference.empty();
            if (!usable)
            {
                Check(got.content == ReceivedDatagram::Content::Nothing);
                break;
            }
            Check(got.content == ReceivedDatagram::Content::Message);
            Check(std::string(reinterpret_cast<const char*>(got.message), got.messageSize) == reference);
            break;
        }
        default:
            Check(got.content == ReceivedDatagram::Content::Nothing);
            break;
        }
    }

    // The send rule, then the receive rule: the payload comes back unchanged,
    // compressed only when that was strictly shorter.
    void CheckSendThenReceive(const uint8_t* data, uint32_t size)
    {
        std::vector<uint8_t> buffer(size + 1);
        buffer[0] = 0x7F; // whatever the serialisation buffer held
        if (size != 0)
            std::memcpy(buffer.data() + 1, data, size);
        Brannock::PacketView view(buffer.data(), size + 1);
        view.CompressForSending();
        Check(view.GetDatagram() == buffer.data());
        if (view.GetDatagram()[0] == 2)
            Check(view.GetDatagramSize() < size + 1);
        else
            Check(view.GetDatagram()[0] == 0 && view.GetDatagramSize() == size + 1);

        std::string decompressed;
        const ReceivedDatagram got = Brannock::ReadDatagram(view.GetDatagram(), view.GetDatagramSize(), decompressed);
        Check(got.content == ReceivedDatagram::Content::Message);
        Check(got.messageSize == size && (size == 0 || std::memcmp(got.message, data, size) == 0));
    }

    // The client's clock-sync handling over 12-byte records: a datagram's 8
    // time bytes, a 2-byte ping and a 2-byte step of local time in ms.
    void CheckClock(const uint8_t* data, size_t size)
    {
        Brannock::Testing::ManualTime time;
        Brannock::SynchronizedClock clock(time);
        for (size_t at = 0; at + 12 <= size; at += 12)
        {
            uint8_t datagram[9] = {1};
            std::memcpy(datagram + 1, data + at, 8);
            std::string unused;
            const ReceivedDatagram sync = Brannock::ReadDatagram(datagram, sizeof(datagram), unused);
            Check(sync.content == ReceivedDatagram::Content::ClockSync);
            const uint32_t pingMs = uint32_t{data[at + 8]} | uint32_t{data[at + 9]} << 8;
            time.Advance(std::chrono::milliseconds(data[at + 10] | data[at + 11] << 8));

            clock.Synchronize(sync.serverTimeMs, pingMs);
            clock.Update();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > Brannock::kMaxMessageBytes)
        return -1;
    const auto size32 = static_cast<uint32_t>(size);
    CheckReadDatagram(data, size32);
    CheckSendThenReceive(data, size32);
    CheckClock(data, size);
    return 0;
}
