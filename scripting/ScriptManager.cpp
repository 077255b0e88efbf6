/*
 * Finds the mod folders, builds one ScriptingContext for each, and keeps those that load in a map
 * keyed by folder name. It then relays the server's events to every kept mod in map order.
 * Initialize has to run before the events so that the map is filled and each init handler has run.
 * Failures while scanning are caught and logged, so the caller never sees an exception.
 */
#include "scripting/ScriptManager.h"

#include "scripting/ScriptingContext.h"
#include "server/Paths.h"

#include <filesystem>
#include <string_view>

#include <spdlog/spdlog.h>

namespace
{
    constexpr std::string_view kReservedPrefix = "farlink";

    std::shared_ptr<spdlog::logger> ScriptingLogger()
    {
        // If no logger named "Scripting" is registered, messages go to spdlog's default logger.
        std::shared_ptr<spdlog::logger> logger = spdlog::get("Scripting");
        return logger != nullptr ? logger : spdlog::default_logger();
    }
}

ScriptManager::ScriptManager(Log& log, Paths& paths) : paths(&paths), log(&log)
{
}

ScriptManager::~ScriptManager() = default;

void ScriptManager::Initialize()
{
    LoadMods();
    ForEachMod([](ScriptingContext& mod) { mod.OnInit(); });
}

void ScriptManager::LoadMods()
{
    std::shared_ptr<spdlog::logger> logger = ScriptingLogger();
    try
    {
        std::filesystem::path modsDir = paths->GetModsDir();
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(modsDir))
        {
            // Plain files are skipped here. A symlink passes this test and is checked after it is
            // resolved.
            if (!entry.is_directory() && !entry.is_symlink())
                continue;
            std::string name = entry.path().filename().string();
            std::string fullPath = entry.path().string();
            // Any folder whose name begins with the reserved prefix is skipped, even if it holds a
            // valid init.lua.
            if (name.starts_with(kReservedPrefix))
            {
                logger->warn("Ignoring mod using reserved name! ('{}')", fullPath);
                continue;
            }
            std::filesystem::path modDir = ResolvePath(entry.path(), modsDir, false, true);
            // An empty path from ResolvePath means the entry was rejected, so it is reported and
            // skipped.
            if (modDir.empty())
            {
                logger->error("Tried to access invalid directory! ('{}')", fullPath);
                continue;
            }
            // A resolved path that is not a directory, such as a symlink to a file, is skipped
            // without a message.
            if (!std::filesystem::is_directory(modDir))
                continue;
            // symlink_status is used so that an init.lua which is itself a link counts as present,
            // even when the link dangles.
            if (!std::filesystem::exists(std::filesystem::symlink_status(modDir / "init.lua")))
            {
                logger->warn("Ignoring mod which does not contain init.lua! ('{}')", fullPath);
                continue;
            }

            Brannock::UniquePtr<ScriptingContext> mod;
            try
            {
                mod = Brannock::MakeUnique<ScriptingContext>(*log, modDir, name);
            }
            catch (const std::exception& exception)
            {
                // What stops one mod's set-up (its log file cannot be made,
                // memory) fails that mod alone; its own logger may not exist.
                logger->error("{}", exception.what());
            }
            // A mod counts only when its constructor succeeded and its init.lua ran. A context
            // that was built but failed stays in mod until the reset below.
            if (mod != nullptr && mod->IsLoaded())
            {
                contexts.try_emplace(Brannock::String(name.data(), name.size()), std::move(mod));
                logger->info("Mod {} loaded!", name);
            }
            else
            {
                logger->error("Mod {} failed to load! ('{}')", name, fullPath);
            }
            // A mod that did not make it into the registry goes here, after its
            // failure was reported: its shutdown handler runs now.
            mod.reset();
        }
    }
    catch (const std::exception& exception)
    {
        // An exception here, for example when the mods folder is missing, ends the whole scan.
        // Mods already added stay registered.
        logger->error("Failed to load mods: '{}'", exception.what());
    }
}

void ScriptManager::Update(float deltaSeconds)
{
    ForEachMod([deltaSeconds](ScriptingContext& mod) { mod.OnUpdate(deltaSeconds); });
}

void ScriptManager::OnPlayerJoined(Player* player)
{
    ForEachMod([player](ScriptingContext& mod) { mod.OnPlayerJoined(player); });
}

void ScriptManager::OnPlayerLeft(Player* player)
{
    ForEachMod([player](ScriptingContext& mod) { mod.OnPlayerLeft(player); });
}

template <class Event>
void ScriptManager::ForEachMod(Event&& event)
{
    // The order is the map's order over names, not the order in which the folders were found.
    for (const auto& entry : contexts)
        event(*entry.second);
}
