/*
 * Tests how LoadOrCreateConfig fills a ServerSettings from config.json and what it logs. The
 * ConfigFile fixture gives each test its own temporary folder, a config.json path in it and a
 * CapturedLog whose text the tests search for "[info]" and "[error]" lines. Two tables drive
 * parameterized tests: accepted files with the field values they must give, and rejected files
 * that must leave every field at its default, leave the file as written and log one error naming
 * the reason. Further tests cover the nesting limit, keeping the password out of the log, a
 * directory or FIFO in the file's place, and writing settings back to JSON.
 */
#include "server/ServerSettings.h"

#include "CapturedLog.h"
#include "ServerProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace
{
    // The exact text written when config.json is missing: four-space indent and no trailing
    // newline, which makes it 2 + 20 + 19 + 19 + 1 = 61 bytes, the size checked below.
    const char kDefaultFile[] = "{\n    \"Password\": \"\",\n    \"Port\": 11778,\n    \"TickRate\": 60\n}";

    class ConfigFile : public testing::Test
    {
    protected:
        // Loads `text` as config.json into default settings.
        ServerSettings Load(const std::string& text)
        {
            // Binary mode keeps the text byte for byte; the temporary stream is closed at the end
            // of this statement, so the file is complete before LoadOrCreateConfig reads it.
            std::ofstream(file, std::ios::binary) << text;
            ServerSettings settings;
            LoadOrCreateConfig(settings, file);
            return settings;
        }

        ServerTesting::TempDir temp;
        // Declared after temp, so temp is built first and its path exists when this initializer
        // runs.
        std::filesystem::path file = temp.Path() / "config.json";
        ServerTesting::CapturedLog log;
    };

    TEST_F(ConfigFile, MissingFileIsWrittenWithTheDefaultsAndReadBack)
    {
        ServerSettings settings;
        LoadOrCreateConfig(settings, file);
        EXPECT_EQ(ServerTesting::ReadFile(file), kDefaultFile);
        EXPECT_EQ(ServerTesting::ReadFile(file).size(), 61u);
        EXPECT_TRUE(log.Contains("[info] Creating config.json as it could not be found!\n"));

        ServerSettings again;
        // A value unlike the default, so the check below shows that Port was read from the written
        // file rather than left untouched.
        again.Port = 1;
        LoadOrCreateConfig(again, file);
        EXPECT_EQ(again.Port, 11778);
        EXPECT_EQ(again.TickRate, 60);
        EXPECT_EQ(ServerTesting::ReadFile(file), kDefaultFile);
        // Reading back the file the first load wrote must raise no error.
        EXPECT_EQ(log.Text().find("[error]"), std::string::npos) << log.Text();
    }

    TEST_F(ConfigFile, UnwritableFolderStillLogsAndKeepsTheDefaults)
    {
        ServerSettings settings;
        // The parent folder does not exist, so the defaults cannot be written; the info line is
        // still logged and the settings keep their defaults.
        LoadOrCreateConfig(settings, temp.Path() / "no-such-folder" / "config.json");
        EXPECT_TRUE(log.Contains("[info] Creating config.json as it could not be found!"));
        EXPECT_EQ(settings.Port, 11778);
    }

    struct ValueCase
    {
        const char* name;
        const char* text;
        // Expected results of loading text; the two fields come out as unsigned 16-bit numbers.
        uint16_t tickRate;
        uint16_t port;
    };

    class ConfigValues : public ConfigFile, public testing::WithParamInterface<ValueCase>
    {
    };

    TEST_P(ConfigValues, ConvertLikeTheJsonLibrary)
    {
        const ServerSettings settings = Load(GetParam().text);
        EXPECT_EQ(log.Text().find("[error]"), std::string::npos) << log.Text();
        EXPECT_EQ(settings.TickRate, GetParam().tickRate);
        EXPECT_EQ(settings.Port, GetParam().port);
        // MaxPlayers is never taken from the file: ExtraKeysIgnored holds "MaxPlayers": 64 and
        // still expects 4.
        EXPECT_EQ(settings.MaxPlayers, 4);
    }

    // Whole-valued floats are accepted (7e3 gives 7000), booleans become 0 and 1, and keys match
    // case-sensitively, so "tickrate" is an ignored extra key.
    const ValueCase kValueCases[] = {
        {"Plain", R"({"TickRate": 30, "Port": 7777, "Password": "pw"})", 30, 7777},
        {"WholeFloats", R"({"TickRate": 30.0, "Port": 7e3, "Password": ""})", 30, 7000},
        {"Booleans", R"({"TickRate": false, "Port": true, "Password": ""})", 0, 1},
        {"TypeLimits", R"({"TickRate": 0, "Port": 65535, "Password": ""})", 0, 65535},
        {"TickRateAboveAThousand", R"({"TickRate": 2000, "Port": 1, "Password": ""})", 2000, 1},
        {"ExtraKeysIgnored", R"({"MaxPlayers": 64, "TickRate": 1, "Port": 2, "Password": "", "tickrate": 9})", 1, 2},
    };

    INSTANTIATE_TEST_SUITE_P(Table, ConfigValues, testing::ValuesIn(kValueCases),
                             [](const testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

    // `levels` arrays, each inside the one before.
    std::string NestedArrays(size_t levels)
    {
        // Each level is one bracket pair, so NestedArrays(3) is "[[[]]]".
        return std::string(levels, '[') + std::string(levels, ']');
    }

    struct RejectCase
    {
        const char* name;
        // A std::string because some cases are built at run time from repeated characters.
        std::string text;
        // A piece of the message that must follow the prefix.
        std::string reason;
    };

    class ConfigRejected : public ConfigFile, public testing::WithParamInterface<RejectCase>
    {
    };

    TEST_P(ConfigRejected, AsAWholeWithOneErrorLine)
    {
        const ServerSettings settings = Load(GetParam().text);
        const std::string text = log.Text();
        // Both the fixed prefix and the case's reason must appear in the log.
        EXPECT_NE(text.find("[error] Error parsing config.json: "), std::string::npos) << text;
        EXPECT_NE(text.find(GetParam().reason), std::string::npos) << text;
        const ServerSettings defaults;
        EXPECT_EQ(settings.TickRate, defaults.TickRate);
        EXPECT_EQ(settings.Port, defaults.Port);
        EXPECT_EQ(settings.Password, defaults.Password);
        // A rejected file is never overwritten with the defaults.
        EXPECT_EQ(ServerTesting::ReadFile(file), GetParam().text) << "the file must be left as it was";
    }

    // PortIsALongString holds 5000 digits plus two quotes, 5002 bytes; its logged value shows the
    // quote and 63 digits, then the total length.
    const RejectCase kRejectCases[] = {
        // Every line names the key and, but for the password, the value.
        {"PasswordMissing", R"({"TickRate": 30, "Port": 7777})", "key 'Password' not found: \"Password\" is missing"},
        {"TickRateMissing", R"({"Port": 7777, "Password": ""})", "key 'TickRate' not found: \"TickRate\" is missing"},
        {"NotAnObject", R"([1, 2, 3])", "cannot use at() with array: config.json holds [1,2,3], not an object"},
        {"PortIsAString", R"({"TickRate": 30, "Port": "7777", "Password": ""})",
         "type must be number, but is string: \"Port\" is \"7777\""},
        {"PortIsAStringBeforeTheTickRate", R"({"Password": "", "Port": "30011", "TickRate": 60})",
         "[json.exception.type_error.302] type must be number, but is string: \"Port\" is \"30011\""},
        {"PortIsNull", R"({"TickRate": 30, "Port": null, "Password": ""})",
         "type must be number, but is null: \"Port\" is null"},
        {"TickRateIsAnArray", R"({"TickRate": [60], "Port": 7777, "Password": ""})",
         "type must be number, but is array: \"TickRate\" is [60]"},
        {"PortIsALongString", R"({"TickRate": 30, "Port": ")" + std::string(5000, '7') + R"(", "Password": ""})",
         "\"Port\" is \"" + std::string(63, '7') + "... (5002 bytes)"},
        {"PasswordIsANumber", R"({"TickRate": 30, "Port": 7777, "Password": 5})",
         "type must be string, but is number: \"Password\" is of type number (the value is not logged)"},
        {"EmptyFile", "", "parse error"},
        {"Comment", "// settings\n{\"TickRate\": 30, \"Port\": 7777, \"Password\": \"\"}", "parse error"},
        {"TrailingText", R"({"TickRate": 30, "Port": 7777, "Password": ""} x)", "parse error"},
        {"KeysAreCaseSensitive", R"({"tickrate": 30, "port": 7777, "password": ""})", "\"TickRate\" is missing"},
        // Numbers that do not fit an unsigned 16-bit field are named with the
        // value they had, instead of wrapping to some other port.
        {"PortAbove16Bits", R"({"TickRate": 60, "Port": 88536, "Password": ""})", "\"Port\" is 88536, outside 0 to 65535"},
        {"PortMinusOne", R"({"TickRate": 60, "Port": -1, "Password": ""})", "\"Port\" is -1, outside 0 to 65535"},
        {"Port70000", R"({"TickRate": 60, "Port": 70000, "Password": ""})", "\"Port\" is 70000, outside 0 to 65535"},
        {"PortHuge", R"({"TickRate": 60, "Port": 1e30, "Password": ""})", "\"Port\" is 1e+30, outside 0 to 65535"},
        {"PortFraction", R"({"TickRate": 60, "Port": 11778.9, "Password": ""})", "\"Port\" is 11778.9, which is not a whole number"},
        {"PortNegativeFraction", R"({"TickRate": 60, "Port": -1.5, "Password": ""})", "\"Port\" is -1.5, which is not a whole number"},
        {"TickRateAbove16Bits", R"({"TickRate": 65536, "Port": 7777, "Password": ""})", "\"TickRate\" is 65536, outside 0 to 65535"},
        {"TickRateFraction", R"({"TickRate": 30.99, "Port": 7777, "Password": ""})", "\"TickRate\" is 30.99, which is not a whole number"},
        // Shown in the line, each level of these took a stack frame.
        {"ArraysNested100000Levels", NestedArrays(100000),
         "Error parsing config.json: more than 64 levels of nesting, so it is not a settings file\n"},
        {"KeyNested100000Levels", R"({"TickRate": )" + NestedArrays(100000) + R"(, "Port": 7777, "Password": ""})",
         "Error parsing config.json: more than 64 levels of nesting, so it is not a settings file\n"},
    };

    INSTANTIATE_TEST_SUITE_P(Table, ConfigRejected, testing::ValuesIn(kRejectCases),
                             [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

    // Pins the limit: 64 levels load, 65 are rejected.
    TEST_F(ConfigFile, SixtyFourLevelsOfNestingAreReadAndOneMoreIsNot)
    {
        // The object is the first level; a key the server ignores holds the rest.
        const auto withLevels = [](size_t levels) {
            // The outer object is one level and NestedArrays adds levels - 1, so withLevels(64)
            // nests exactly 64 deep.
            return R"({"TickRate": 30, "Port": 7777, "Password": "", "Extra": )" + NestedArrays(levels - 1) + "}";
        };
        EXPECT_EQ(Load(withLevels(64)).TickRate, 30) << log.Text();
        EXPECT_FALSE(log.Contains("Error parsing")) << log.Text();
        // The whole 65-level file is rejected, so even the valid TickRate is not taken and the
        // default remains.
        EXPECT_EQ(Load(withLevels(65)).TickRate, ServerSettings{}.TickRate);
        EXPECT_TRUE(log.Contains("[error] Error parsing config.json: more than 64 levels of nesting")) << log.Text();
    }

    TEST_F(ConfigFile, PasswordNeverReachesTheLog)
    {
        // Accepted, and a parse error right inside the password's string.
        Load(R"({"TickRate": 30, "Port": 7777, "Password": "hunter2-secret"})");
        // A raw newline inside the password string is a parse error at that spot; the next load
        // lacks the comma after the password.
        Load("{\"TickRate\": 30, \"Port\": 7777, \"Password\": \"hunter2-secret\n\"}");
        Load(R"({"Password": "hunter2-secret" "Port": 1})");
        EXPECT_NE(log.Text().find("parse error"), std::string::npos) << log.Text();
        // No part of the password may appear, whichever way the file failed.
        EXPECT_EQ(log.Text().find("hunter2"), std::string::npos) << log.Text();
    }

    TEST_F(ConfigFile, UnreadableFileIsNeitherParsedNorOverwritten)
    {
        // A directory at the config path exists, so nothing is created, yet it cannot be read as a
        // file.
        std::filesystem::create_directory(file);
        ServerSettings settings;
        LoadOrCreateConfig(settings, file);
        EXPECT_TRUE(std::filesystem::is_directory(file));
        EXPECT_TRUE(log.Contains("[error] Error parsing config.json: ")) << log.Text();
        EXPECT_FALSE(log.Contains("Creating config.json"));
    }

    TEST_F(ConfigFile, FifoIsUnreadableAndDoesNotBlock)
    {
        // Opening a FIFO to read waits for a writer, so the load runs on another thread with a
        // deadline.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        auto load = std::async(std::launch::async, [this] {
            ServerSettings settings;
            // A value unlike the default, to show a refused file changes nothing.
            settings.Port = 1234;
            LoadOrCreateConfig(settings, file);
            return settings.Port;
        });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        {
            // A writer lets the blocked open go on, so that the test ends.
            std::ofstream(file) << "{}";
            load.wait();
            FAIL() << "reading a FIFO as config.json blocked";
        }
        // The FIFO is refused before reading: Port keeps 1234 and the FIFO is neither replaced nor
        // reported as missing.
        EXPECT_EQ(load.get(), 1234);
        EXPECT_TRUE(std::filesystem::is_fifo(file));
        EXPECT_TRUE(log.Contains("[error] Error parsing config.json: cannot open the file: not a regular file"))
            << log.Text();
        EXPECT_FALSE(log.Contains("Creating config.json"));
    }

    TEST(ServerSettingsJson, WritesTheThreeKeysOnly)
    {
        ServerSettings settings;
        settings.Password = "p";
        settings.Name = "not in the file";
        // Converts through the JSON library's conversion for ServerSettings; Name is set but must
        // not be written.
        const nlohmann::json json = settings;
        // nlohmann::json keeps object keys sorted by default, which fixes this key order.
        EXPECT_EQ(json.dump(), R"({"Password":"p","Port":11778,"TickRate":60})");
    }
}
