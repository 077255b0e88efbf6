#include "protocol/ServerMessageFactory.h"

namespace Brannock
{
    // Defined before the initialiser below, so it is built first.
    details::MessageFactoryTable<ServerMessage, ServerMessageFactory::kSlotCount> ServerMessageFactory::s_table;

    namespace details
    {
        ServerMessageFactoryInit::ServerMessageFactoryInit()
        {
            ServerMessageFactory::s_table.Fill(ServerMessageTypes{});
        }

        namespace
        {
            const ServerMessageFactoryInit g_serverMessageFactoryInit;
        }
    }

    UniquePtr<ServerMessage> ServerMessageFactory::Extract(Buffer::Reader& reader)
    {
        return s_table.Extract(reader);
    }
}
