#pragma once

#include "protocol/ServerMessages.h"
#include "protocol/MessageFactory.h"

#include <array>
#include <cstddef>

namespace Brannock
{
    namespace details
    {
        struct ServerMessageFactoryInit;
    }

    // Rebuilds the messages the client library receives, by opcode. The table is
    // defined in ServerMessageFactory.cpp, which a program links by calling
    // Extract; it is filled during static initialisation and only read
    // afterwards.
    class ServerMessageFactory
    {
    public:
        using Message = ServerMessage;
        using Builder = details::MessageBuilder<ServerMessage>;
        static constexpr size_t kSlotCount = ServerMessageTypes::kCount;

        // details::ExtractMessage over this table: empty for an unknown
        // opcode and for a payload that builds no message.
        static UniquePtr<ServerMessage> Extract(Buffer::Reader& reader);

    private:
        friend struct details::ServerMessageFactoryInit;

        static std::array<Builder, kSlotCount> s_builders;
    };

    namespace details
    {
        // Its one static instance, in ServerMessageFactory.cpp, fills the
        // table at load time: each message type's builder in the slot of its
        // Opcode.
        struct ServerMessageFactoryInit
        {
            ServerMessageFactoryInit();
        };
    }
}
