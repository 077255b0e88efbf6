#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "protocol/ServerMessages.h"
#include "protocol/MessageFactoryTable.h"

namespace Brannock
{
    namespace details
    {
        // Its one static instance fills ServerMessageFactory's table during
        // static initialisation, in the program that links the table.
        struct ServerMessageFactoryInit
        {
            ServerMessageFactoryInit();
        };
    }

    // Rebuilds the messages the client library receives. Only a program that calls
    // Extract links the table and its initialiser.
    class ServerMessageFactory
    {
    public:
        static constexpr size_t kSlotCount = 8;

        // The reader stands at the opcode's first bit. The message comes from
        // the thread's current allocator and goes back to it when released;
        // empty for an unknown opcode or when no message can be built. A
        // truncated payload still builds, with its missing fields zero or
        // empty; bytes after the last field are left unread.
        static UniquePtr<ServerMessage> Extract(Buffer::Reader& reader);

    private:
        friend struct details::ServerMessageFactoryInit;

        static details::MessageFactoryTable<ServerMessage, kSlotCount> s_table;
    };
}
