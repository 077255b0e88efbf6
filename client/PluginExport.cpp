// Translation unit of the Farlink plug-in library: KestrelQuery, the one
// symbol the plug-in host looks up, is exported from here (and nothing else
// is; see Farlink.map).
#include "client/PluginEntry.h"
#include "framework/Allocator.h"

#if defined(_WIN32)
#define FARLINK_EXPORT __declspec(dllexport)
#else
#define FARLINK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" FARLINK_EXPORT bool FARLINK_ENGINE_CALL KestrelQuery(const void* hostRecord, void* pluginRecord)
{
    return Farlink::PluginQuery(hostRecord, pluginRecord);
}

namespace
{
    // The host unloads the library long before the process ends. The
    // default allocator object, which the framework keeps for the whole
    // process (and never destroys, since a program's objects may still free
    // blocks during its static destruction), would then be lost memory, so
    // the library frees it as its very last step: built first when the
    // library is loaded, this object is destroyed after every other object
    // of the library. The networking library and its parts live only while
    // they have uses.
    struct ReleasedAtUnload
    {
        ~ReleasedAtUnload() { Brannock::details::ReleaseDefaultAllocatorForUnload(); }
    };

    [[maybe_unused]] __attribute__((init_priority(101))) ReleasedAtUnload g_releasedAtUnload;
}
