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
#include <string>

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

        // Whether the multiplayer client may run. It stays off until Init
        // found every engine function the client calls through, and for the
        // rest of the process once Init found one missing: a game whose code
        // does not match this build is left exactly as it was, with no owner,
        // no connection, no widget and no engine call.
        enum class Multiplayer
        {
            NotStarted,
            On,
            Off,
        };
        std::atomic<Multiplayer> g_multiplayer{Multiplayer::NotStarted};

        // Decides after the patterns ran, writing one line when something is
        // missing. Without the actor functions alone the client still runs:
        // players connect and only the others' characters are not shown.
        void DecideMultiplayer()
        {
            std::string missing = DescribeMissingEngineFunctions();
            const bool engineReady = missing.empty();
            const std::string missingActors = DescribeMissingActorFunctions();
            if (!missingActors.empty())
                missing += (missing.empty() ? "" : ", ") + missingActors;
            if (!missing.empty())
                spdlog::error("Engine functions not found: {}; the game's code does not match this build, so {}",
                              missing,
                              engineReady ? "other players' characters are not shown" : "multiplayer stays off");
            g_multiplayer.store(engineReady ? Multiplayer::On : Multiplayer::Off);
        }

        bool MultiplayerOn()
        {
            return g_multiplayer.load() == Multiplayer::On;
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
            // Off stays off: the table is not searched again and the line is
            // not written twice.
            if (g_multiplayer.load() == Multiplayer::Off)
                return;
            Platform::InitializeHookingKit();
            ResolveEngineFunctions();
            ResolveActorFunctions();
            Logging();
            DecideMultiplayer();
        });
    }

    // While multiplayer is off the three callbacks return at once. That
    // includes the world-begin step: it only keeps the widgets' package
    // loaded, and no widget is ever shown then.
    void FARLINK_ENGINE_CALL PluginWorldBegin(void* hostObject)
    {
        if (MultiplayerOn())
            Guarded("WorldBegin", [hostObject] { ClientPlugin::Get().WorldBegin(hostObject); });
    }

    void FARLINK_ENGINE_CALL PluginTick(void* playerController, float)
    {
        if (MultiplayerOn())
            Guarded("Tick", [playerController] { ClientPlugin::Get().Tick(playerController); });
    }

    void FARLINK_ENGINE_CALL PluginWorldEnd(void* hostObject)
    {
        if (MultiplayerOn())
            Guarded("WorldEnd", [hostObject] { ClientPlugin::Get().WorldEnd(hostObject); });
    }

    bool PluginLogReady()
    {
        return g_logReady.load();
    }
}
