#pragma once

// Stand-in for scripting/ScriptManager.h while the Lua layer is not in the
// tree: the same interface, and no mod is ever loaded. FarlinkServer.h picks
// the real one as soon as it exists; this file then goes.

class Log;
class Paths;
class Player;

class ScriptManager
{
public:
    ScriptManager(Log&, Paths&) {}

    ScriptManager(const ScriptManager&) = delete;
    ScriptManager& operator=(const ScriptManager&) = delete;

    void Initialize() {}
    void Update(float) {}
    void OnPlayerJoined(Player*) {}
    void OnPlayerLeft(Player*) {}
};
