#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

// The server's configuration record. Only Port, TickRate and Password come from
// config.json; the rest keep their defaults for the life of the process.
// Password is kept in the file and used for nothing else: it is never sent,
// compared or logged.
struct ServerSettings
{
    std::string Name = "Default";
    std::string Description;
    std::string IconUrl;
    uint16_t MaxPlayers = 4;
    std::string Tags;
    bool Public = false;
    uint16_t Port = 11778;
    uint16_t TickRate = 60;
    std::string Password;
};

// Reads "TickRate", "Port" and "Password", in that order, from a JSON object.
// The first missing or mistyped key throws nlohmann's exception, its text
// followed by the key and its value (the password's type only), and the later
// keys are not read, so callers convert into a fresh record. "TickRate" and
// "Port" take whole numbers from 0 to 65535 (also written as 7777.0 or 7e3)
// and true and false (1 and 0); a number outside that range or with a
// fraction throws std::out_of_range naming the key and the value.
void from_json(const nlohmann::json& json, ServerSettings& settings);

// The three keys of config.json: TickRate and Port as unsigned numbers,
// Password as a string.
void to_json(nlohmann::json& json, const ServerSettings& settings);

// Fills `settings` from `file` (config.json in the working folder), or writes
// that file with `settings` (the defaults at start) when there is none; one
// that is not a regular file (a FIFO, a folder) counts as unreadable. Either
// every key's value is applied or none is; every failure is logged on the
// default logger as "Error parsing config.json: {}" and leaves `settings`
// unchanged. Never throws a standard exception. Main thread, at start only.
void LoadOrCreateConfig(ServerSettings& settings, const std::filesystem::path& file = "config.json");
