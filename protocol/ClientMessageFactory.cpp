#include "protocol/ClientMessageFactory.h"

namespace Brannock
{
    // Defined before the initialiser below, so it is built first.
    details::MessageFactoryTable<ClientMessage, ClientMessageFactory::kSlotCount> ClientMessageFactory::s_table;

    namespace details
    {
        ClientMessageFactoryInit::ClientMessageFactoryInit()
        {
            ClientMessageFactory::s_table.Fill(ClientMessageTypes{});
        }

        namespace
        {
            const ClientMessageFactoryInit g_clientMessageFactoryInit;
        }
    }

    UniquePtr<ClientMessage> ClientMessageFactory::Extract(Buffer::Reader& reader)
    {
        return s_table.Extract(reader);
    }
}
