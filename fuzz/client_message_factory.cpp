// The server's view of client bytes: ClientMessageFactory::Extract.
#include "fuzz/MessageFactoryFuzzing.h"
#include "protocol/ClientMessageFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return Brannock::Fuzzing::FuzzExtract<Brannock::ClientMessageFactory>(data, size, -1);
}
