// Translation unit of the Farlink plug-in library: KestrelQuery, the one
// symbol the plug-in host looks up, is exported from here (and nothing else
// is; see Farlink.map).
#include "client/PluginEntry.h"

#if defined(_WIN32)
#define FARLINK_EXPORT __declspec(dllexport)
#else
#define FARLINK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FARLINK_EXPORT bool FARLINK_ENGINE_CALL KestrelQuery(const void* hostRecord, void* pluginRecord)
{
    return Farlink::PluginQuery(hostRecord, pluginRecord);
}
