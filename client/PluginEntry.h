#pragma once

#include "engine/EngineAbi.h"

#include <cstddef>
#include <cstdint>

// What the Kestrel plug-in host and the library exchange: the host's record
// (two callbacks the library keeps), the plug-in's record (three numbers, the
// name and the four lifecycle callbacks) and the callbacks themselves, which
// the host calls on its game thread. No callback lets an exception reach the
// host.
namespace Farlink
{
    namespace HostRecord
    {
        inline constexpr std::size_t kNameToString = 24;
        inline constexpr std::size_t kFindObjectByHash = 40;
    }

    namespace PluginRecord
    {
        inline constexpr std::size_t kFirstNumber = 0;
        inline constexpr std::size_t kSecondNumber = 4;
        inline constexpr std::size_t kThirdNumber = 8;
        inline constexpr std::size_t kName = 16;
        inline constexpr std::size_t kInit = 24;
        inline constexpr std::size_t kWorldBegin = 40;
        inline constexpr std::size_t kTick = 48;
        inline constexpr std::size_t kWorldEnd = 56;
        inline constexpr std::size_t kBytes = 64;
    }

    using PluginInitFn = void(FARLINK_ENGINE_CALL*)();
    using PluginWorldFn = void(FARLINK_ENGINE_CALL*)(void* hostObject);
    // The host passes its frame time in single precision; the library never reads it.
    using PluginTickFn = void(FARLINK_ENGINE_CALL*)(void* playerController, float deltaSeconds);

    // Copies the two host callbacks the library uses into the process-wide
    // pointers and fills the plug-in record (its bytes 12-15 and 32-39 are not
    // written). A null record is skipped. Always true.
    bool PluginQuery(const void* hostRecord, void* pluginRecord);

    // The four callbacks the plug-in record hands to the host. Init finds the
    // engine functions, builds the folders and the log and writes one error
    // line naming the functions it did not find. When one that the client
    // calls through is missing, multiplayer stays off for the process: the
    // other three then return at once, as they do before Init. Missing actor
    // functions alone leave it on without the others' characters.
    void FARLINK_ENGINE_CALL PluginInit();
    void FARLINK_ENGINE_CALL PluginWorldBegin(void* hostObject);
    void FARLINK_ENGINE_CALL PluginTick(void* playerController, float deltaSeconds);
    void FARLINK_ENGINE_CALL PluginWorldEnd(void* hostObject);

    // True once Init built the client folders and the log; false when that
    // failed (the library then logs nothing and carries on).
    bool PluginLogReady();
}
