#pragma once

// A bare ENet client (BareEnetClient.h) that speaks our datagrams: it connects
// with the protocol tag, is ready once the server's first clock sync has
// arrived (as the connection client is), frames what it sends as a raw
// datagram and unwraps what it receives by the receive rule.
// Written from transport/WIRE_FORMAT.md, as any peer of the server would be.

#include "bench/BareEnetClient.h"
#include "framework/Packet.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace Bench
{
    class FramedEnetClient : public BareEnetClient
    {
    public:
        // ENet's connect data of every connection to our layer.
        static constexpr enet_uint32 kProtocolTag = 0x464C4B31;

        explicit FramedEnetClient(uint16_t port) : BareEnetClient(port, kProtocolTag) {}

    protected:
        // A message's payload, valid during the call.
        virtual void OnMessage(const uint8_t* data, uint32_t size) = 0;
        // The first clock sync arrived; by default the client is then ready.
        virtual void OnFirstClockSync() { SetReady(); }

        // `payload` as a raw datagram (kind byte first), reliably.
        void SendPayload(const uint8_t* payload, size_t size)
        {
            m_datagram.resize(size + 1);
            m_datagram[0] = static_cast<uint8_t>(Brannock::PacketKind::Raw);
            std::copy(payload, payload + size, m_datagram.begin() + 1);
            SendReliable(m_datagram.data(), m_datagram.size());
        }

    private:
        void OnDatagram(const uint8_t* data, size_t size) override
        {
            const Brannock::ReceivedDatagram datagram =
                Brannock::ReadDatagram(data, static_cast<uint32_t>(size), m_decompressed);
            if (datagram.content == Brannock::ReceivedDatagram::Content::ClockSync && !m_clockSynced)
            {
                m_clockSynced = true;
                OnFirstClockSync();
            }
            else if (datagram.content == Brannock::ReceivedDatagram::Content::Message)
            {
                OnMessage(datagram.message, datagram.messageSize);
            }
        }

        std::string m_decompressed;
        std::vector<uint8_t> m_datagram;
        bool m_clockSynced = false;
    };
}
