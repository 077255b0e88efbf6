#pragma once

#include "framework/Containers.h"
#include "framework/Map.h"

class Log;
class Paths;
class Player;
class ScriptingContext;

// Every Lua mod of the server: the folders in `mods` beside the executable
// whose init.lua runs without error, by mod name, and the fan-out of the
// server's events to them in registry order. Main thread only; neither copied
// nor moved. Nothing here throws to the server: failures are logged on the
// "Scripting" logger or on the mod's own one.
class ScriptManager
{
public:
    // Loads nothing yet. `log` and `paths` must outlive the manager.
    ScriptManager(Log& log, Paths& paths);
    // Destroys the mods; each runs its shutdown handler.
    ~ScriptManager();

    ScriptManager(const ScriptManager&) = delete;
    ScriptManager& operator=(const ScriptManager&) = delete;

    // LoadMods, then every mod's init handler. Called once, at the end of the
    // server's start.
    void Initialize();
    // Scans the mods folder and keeps every mod that loads.
    void LoadMods();

    void Update(float deltaSeconds);
    // `player` must be in the server's player registry for the whole call.
    void OnPlayerJoined(Player* player);
    void OnPlayerLeft(Player* player);

private:
    template <class Event>
    void ForEachMod(Event&& event);

    Brannock::Map<Brannock::String, Brannock::UniquePtr<ScriptingContext>> contexts;
    Paths* paths;
    Log* log;
};
