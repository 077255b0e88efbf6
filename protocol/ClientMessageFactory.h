#pragma once

#include "protocol/ClientMessages.h"
#include "protocol/MessageFactory.h"

#include <array>
#include <cstddef>

namespace Brannock
{
    namespace details
    {
        struct ClientMessageFactoryInit;
    }

    // Rebuilds the messages the server receives, by opcode. The table is
    // defined in ClientMessageFactory.cpp, which a program links by calling
    // Extract; it is filled during static initialisation and only read
    // afterwards.
    class ClientMessageFactory
    {
    public:
        using Message = ClientMessage;
        using Builder = details::MessageBuilder<ClientMessage>;
        static constexpr size_t kSlotCount = ClientMessageTypes::kCount;

        // details::ExtractMessage over this table: empty for an unknown
        // opcode and for a payload that builds no message.
        static UniquePtr<ClientMessage> Extract(Buffer::Reader& reader);

    private:
        friend struct details::ClientMessageFactoryInit;

        static std::array<Builder, kSlotCount> s_builders;
    };

    namespace details
    {
        // Its one static instance, in ClientMessageFactory.cpp, fills the
        // table at load time: each message type's builder in the slot of its
        // Opcode.
        struct ClientMessageFactoryInit
        {
            ClientMessageFactoryInit();
        };
    }
}
