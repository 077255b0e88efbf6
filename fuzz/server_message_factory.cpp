// The client library's view of server bytes: ServerMessageFactory::Extract and
// the handler table, as FarlinkClient::OnMessage runs them, with recording handlers.
#include "fuzz/MessageFactoryFuzzing.h"
#include "protocol/ServerMessageFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Brannock::Fuzzing::FuzzExtract<Brannock::ServerMessageFactory, Brannock::ServerMessageTypes>(
        data, size, Brannock::CharacterSpawnRequest::Opcode);
}
