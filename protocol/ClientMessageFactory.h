#pragma once

#include "framework/Buffer.h"
#include "framework/Containers.h"
#include "protocol/ClientMessages.h"
#include "protocol/MessageFactoryTable.h"

namespace Brannock
{
    namespace details
    {
        // Its one static instance fills ClientMessageFactory's table during
        // static initialisation, in the program that links the table.
        struct ClientMessageFactoryInit
        {
            ClientMessageFactoryInit();
        };
    }

    // Rebuilds the messages the server receives. Only a program that calls
    // Extract links the table and its initialiser.
    class ClientMessageFactory
    {
    public:
        static constexpr size_t kSlotCount = 3;

        // The reader stands at the opcode's first bit. The message comes from
        // the thread's current allocator and goes back to it when released;
        // empty for an unknown opcode or when no message can be built. A
        // truncated payload still builds, with its missing fields zero or
        // empty; bytes after the last field are left unread.
        static UniquePtr<ClientMessage> Extract(Buffer::Reader& reader);

    private:
        friend struct details::ClientMessageFactoryInit;

        static details::MessageFactoryTable<ClientMessage, kSlotCount> s_table;
    };
}
