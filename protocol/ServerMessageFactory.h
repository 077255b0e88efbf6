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

        // The reader stands at the opcode's first bit; an empty payload reads
        // as opcode 0. The message comes from the thread's current allocator
        // and goes back to it when released. Empty for an opcode of
        // kSlotCount or more and when no message can be built: no memory for
        // it, or a String length or list count that the rest of the payload
        // cannot hold. A payload that is merely cut short still builds, with
        // its missing fields zero or empty; bytes after the last field are
        // left unread.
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
