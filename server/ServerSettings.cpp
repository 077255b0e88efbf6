#include "server/ServerSettings.h"

#include "server/LoggedText.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <istream>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace
{
    // A whole number from 0 to 65535, or true or false (1 and 0). Anything
    // else throws, naming the key and its value: a value that would have to
    // be wrapped or cut to fit would start the server somewhere the operator
    // did not ask for.
    uint16_t ToUint16(const nlohmann::json& value, const char* key)
    {
        if (value.is_boolean())
            return value.get<bool>() ? 1 : 0;
        if (!value.is_number())
            return value.get<uint16_t>(); // the library's type error
        constexpr double kMost = std::numeric_limits<uint16_t>::max();
        bool fits = false;
        if (value.is_number_unsigned())
            fits = value.get<uint64_t>() <= kMost;
        else if (value.is_number_integer())
            fits = value.get<int64_t>() >= 0 && value.get<int64_t>() <= kMost;
        else
        {
            const double number = value.get<double>();
            if (std::isfinite(number) && std::trunc(number) != number)
                throw std::out_of_range(fmt::format("\"{}\" is {}, which is not a whole number", key, value.dump()));
            fits = number >= 0 && number <= kMost;
        }
        if (!fits)
            throw std::out_of_range(fmt::format("\"{}\" is {}, outside 0 to {}", key, value.dump(), kMost));
        return static_cast<uint16_t>(value.get<double>());
    }

    // The library's message without its "[json.exception.name.id] " prefix.
    std::string MessageOf(const nlohmann::json::exception& error)
    {
        const std::string_view text = error.what();
        const size_t end = text.find("] ");
        return std::string(end == std::string_view::npos ? text : text.substr(end + 2));
    }

    // A JSON value as the error line shows it: its text, cut like text from
    // outside, since a value can be as long as the file.
    std::string ShownValue(const nlohmann::json& value)
    {
        return LoggedText(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }

    // Reads `key` of `json` with `read`. A library error is thrown again as
    // the same kind of error with the same id, the key and what is wrong with
    // its value (for the password only its type) added after the library's
    // text, e.g. "type must be number, but is string: "Port" is "30011"".
    template <class Read>
    void ReadKey(const nlohmann::json& json, const char* key, bool showValue, Read&& read)
    {
        const auto detail = [&]() -> std::string {
            if (!json.is_object())
                return fmt::format("config.json holds {}, not an object", ShownValue(json));
            if (!json.contains(key))
                return fmt::format("\"{}\" is missing", key);
            if (showValue)
                return fmt::format("\"{}\" is {}", key, ShownValue(json.at(key)));
            return fmt::format("\"{}\" is of type {} (the value is not logged)", key, json.at(key).type_name());
        };
        try
        {
            read(json.at(key));
        }
        catch (const nlohmann::json::type_error& error)
        {
            throw nlohmann::json::type_error::create(error.id, MessageOf(error) + ": " + detail(), nullptr);
        }
        catch (const nlohmann::json::out_of_range& error)
        {
            throw nlohmann::json::out_of_range::create(error.id, MessageOf(error) + ": " + detail(), nullptr);
        }
    }

    // A parse error quotes the text around the fault, which can be the
    // password: the quoted token is left out of what is logged.
    std::string WithoutQuotedInput(std::string text)
    {
        static constexpr std::string_view kQuoteStart = "; last read: '";
        const size_t start = text.find(kQuoteStart);
        if (start == std::string::npos)
            return text;
        size_t end = text.rfind("'; expected ");
        if (end == std::string::npos || end < start + kQuoteStart.size())
            end = text.size() - 1;
        text.erase(start, end + 1 - start);
        return text;
    }

    // The three keys need two levels; a file nested deeper than this is not a
    // settings file. Refusing it while parsing keeps everything after the
    // parse, the error line's rendering of a value among it, within a bounded
    // stack (the parser itself does not recurse).
    constexpr int kMaxNestingLevels = 64;

    nlohmann::json ParseSettings(std::istream& in)
    {
        const nlohmann::json::parser_callback_t refuseDeepNesting =
            [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
                const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                                   event == nlohmann::json::parse_event_t::array_start;
                // `depth` counts the levels around the one that opens.
                if (opens && depth >= kMaxNestingLevels)
                    throw std::runtime_error(fmt::format(
                        "more than {} levels of nesting, so it is not a settings file", kMaxNestingLevels));
                return true;
            };
        return nlohmann::json::parse(in, refuseDeepNesting, true, false);
    }

    void WriteDefaults(const ServerSettings& settings, const std::filesystem::path& file)
    {
        // A stream that cannot be opened or written fails quietly.
        std::ofstream out(file);
        out << nlohmann::json(settings).dump(4);
    }
}

void from_json(const nlohmann::json& json, ServerSettings& settings)
{
    ReadKey(json, "TickRate", true,
            [&](const nlohmann::json& value) { settings.TickRate = ToUint16(value, "TickRate"); });
    ReadKey(json, "Port", true, [&](const nlohmann::json& value) { settings.Port = ToUint16(value, "Port"); });
    ReadKey(json, "Password", false, [&](const nlohmann::json& value) { value.get_to(settings.Password); });
}

void to_json(nlohmann::json& json, const ServerSettings& settings)
{
    json = nlohmann::json{
        {"TickRate", settings.TickRate},
        {"Port", settings.Port},
        {"Password", settings.Password},
    };
}

void LoadOrCreateConfig(ServerSettings& settings, const std::filesystem::path& file)
{
    try
    {
        // Opening a FIFO or a device would wait for a writer before the port
        // opens; anything but a regular file (links followed) is unreadable.
        std::error_code statusError;
        const std::filesystem::file_status status = std::filesystem::status(file, statusError);
        if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
            throw std::runtime_error("cannot open the file: not a regular file");

        std::ifstream in(file);
        if (!in.is_open())
        {
            const int openError = errno;
            std::error_code error;
            if (std::filesystem::exists(file, error) || (error && error.value() != ENOENT))
            {
                // There is a file, but it cannot be read: leave it alone.
                throw std::runtime_error(std::string("cannot open the file: ") + std::strerror(openError));
            }
            WriteDefaults(settings, file);
            spdlog::info("Creating config.json as it could not be found!");
            return;
        }

        const nlohmann::json json = ParseSettings(in);
        ServerSettings read;
        from_json(json, read);
        settings.TickRate = read.TickRate;
        settings.Port = read.Port;
        settings.Password = std::move(read.Password);
    }
    catch (const nlohmann::json::parse_error& error)
    {
        spdlog::error("Error parsing config.json: {}", WithoutQuotedInput(error.what()));
    }
    catch (const std::exception& error)
    {
        spdlog::error("Error parsing config.json: {}", error.what());
    }
}
