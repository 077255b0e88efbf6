// The server's view of client bytes: ClientMessageFactory::Extract and the
// handler table, as FarlinkServer::OnMessage runs them, with recording handlers.
#include "fuzz/MessageFactoryFuzzing.h"
#include "protocol/ClientMessageFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Brannock::Fuzzing::FuzzExtract<Brannock::ClientMessageFactory, Brannock::ClientMessageTypes>(data, size, -1);
}
