#include "client/PluginEntry.h"

#include "client/ClientPaths.h"
#include "client/ClientPlugin.h"
#include "engine/ActorFunctions.h"
#include "engine/EngineFunctions.h"
#include "engine/GameObjectFields.h"
#include "engine/HostCallbacks.h"
#include "platform/HookingKit.h"
#include "server/Log.h"

#include <atomic>
#include <exception>
#include <memory>

#include <spdlog/spdlog.h>

namespace Farlink
{
    namespace
    {
        constexpr const char* kPluginName = "Farlink";
        constexpr std::uint32_t kRecordNumbers[3] = {0, 1, 3};

        // The client folders and the log, built once. When either cannot be
        // made the library keeps running without a log: the default logger is
        // then one without sinks, so nothing reaches the game's console.
        std::atomic<bool> g_logReady{false};

        // spdlog's registry belongs to the process, not to this library, and
        // outlives it: the host unloads the library long before the process
        // ends. Whatever the library leaves in the registry would be destroyed
        // there with code that is gone (a crash at exit), so at unload it
        // takes its loggers out again and gives back the default logger it
        // found.
        struct ClientLogging
        {
            std::shared_ptr<spdlog::logger> hostDefault = spdlog::default_logger();
            std::unique_ptr<Log> log;

            ClientLogging()
            {
                try
                {
                    log = std::make_unique<Log>(ClientPaths::Get());
                    g_logReady.store(true);
                }
                catch (const std::exception&)
                {
                    spdlog::set_default_logger(std::make_shared<spdlog::logger>(kPluginName));
                }
            }

            ~ClientLogging()
            {
                log.reset();
                spdlog::set_default_logger(std::move(hostDefault));
                spdlog::drop(kPluginName);
                g_logReady.store(false);
            }

            ClientLogging(const ClientLogging&) = delete;
            ClientLogging& operator=(const ClientLogging&) = delete;
        };

        ClientLogging& Logging()
        {
            static ClientLogging logging;
            return logging;
        }

        template <class Body>
        void Guarded(const char* callback, Body body) noexcept
        {
            try
            {
                body();
            }
            catch (const std::exception& error)
            {
                try
                {
                    spdlog::error("{} failed: {}", callback, error.what());
                }
                catch (...)
                {
                }
            }
            catch (...)
            {
            }
        }
    }

    bool PluginQuery(const void* hostRecord, void* pluginRecord)
    {
        if (hostRecord != nullptr)
            SetHostCallbacks(GameObjectFields::Read<FindObjectByHashFn>(hostRecord, HostRecord::kFindObjectByHash),
                             GameObjectFields::Read<NameToStringFn>(hostRecord, HostRecord::kNameToString));
        if (pluginRecord != nullptr)
        {
            GameObjectFields::Write(pluginRecord, PluginRecord::kFirstNumber, kRecordNumbers[0]);
            GameObjectFields::Write(pluginRecord, PluginRecord::kSecondNumber, kRecordNumbers[1]);
            GameObjectFields::Write(pluginRecord, PluginRecord::kThirdNumber, kRecordNumbers[2]);
            GameObjectFields::Write(pluginRecord, PluginRecord::kName, kPluginName);
            GameObjectFields::Write(pluginRecord, PluginRecord::kInit, &PluginInit);
            GameObjectFields::Write(pluginRecord, PluginRecord::kWorldBegin, &PluginWorldBegin);
            GameObjectFields::Write(pluginRecord, PluginRecord::kTick, &PluginTick);
            GameObjectFields::Write(pluginRecord, PluginRecord::kWorldEnd, &PluginWorldEnd);
        }
        return true;
    }

    void FARLINK_ENGINE_CALL PluginInit()
    {
        Guarded("Init", [] {
            Platform::InitializeHookingKit();
            ResolveEngineFunctions();
            ResolveActorFunctions();
            Logging();
        });
    }

    void FARLINK_ENGINE_CALL PluginWorldBegin(void* hostObject)
    {
        Guarded("WorldBegin", [hostObject] { ClientPlugin::Get().WorldBegin(hostObject); });
    }

    void FARLINK_ENGINE_CALL PluginTick(void* playerController, float)
    {
        Guarded("Tick", [playerController] { ClientPlugin::Get().Tick(playerController); });
    }

    void FARLINK_ENGINE_CALL PluginWorldEnd(void* hostObject)
    {
        Guarded("WorldEnd", [hostObject] { ClientPlugin::Get().WorldEnd(hostObject); });
    }

    bool PluginLogReady()
    {
        return g_logReady.load();
    }
}
