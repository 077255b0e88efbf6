#include "server/ServerSettings.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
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
    uint16_t ToUint16(const nlohmann::json& json, const char* key)
    {
        const nlohmann::json& value = json.at(key);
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

    void WriteDefaults(const ServerSettings& settings, const std::filesystem::path& file)
    {
        // A stream that cannot be opened or written fails quietly.
        std::ofstream out(file);
        out << nlohmann::json(settings).dump(4);
    }
}

void from_json(const nlohmann::json& json, ServerSettings& settings)
{
    settings.TickRate = ToUint16(json, "TickRate");
    settings.Port = ToUint16(json, "Port");
    json.at("Password").get_to(settings.Password);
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

        const nlohmann::json json = nlohmann::json::parse(in, nullptr, true, false);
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
