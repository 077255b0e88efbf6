#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace ServerTesting
{
    // Replaces the default logger with one that keeps its lines ("[level]
    // message") in memory, and puts the previous one back when it goes.
    class CapturedLog
    {
    public:
        CapturedLog() : m_previous(spdlog::default_logger())
        {
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_stream);
            sink->set_pattern("[%l] %v");
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink));
        }
        ~CapturedLog() { spdlog::set_default_logger(m_previous); }

        CapturedLog(const CapturedLog&) = delete;
        CapturedLog& operator=(const CapturedLog&) = delete;

        std::string Text() const { return m_stream.str(); }
        bool Contains(const std::string& line) const { return Text().find(line) != std::string::npos; }

    private:
        std::ostringstream m_stream;
        std::shared_ptr<spdlog::logger> m_previous;
    };
}
