/*
 * Writes spdlog lines to a size-limited file that rotates, and counts the lines it has to drop
 * instead of failing the program. sink_it_ formats each line and, if the file is closed, reopens
 * it through TryAgain. It then puts a lost-line warning in front when lines were dropped, makes
 * room through MakeRoom and Rotate, and writes. Every failure goes through Fail, which closes the
 * file, adds to Lost and sets the next attempt. FileBytes tracks the size of the open file, and
 * Unflushed counts lines that may still sit in the stdio buffer. All of this runs under the base
 * sink's lock.
 */
#include "server/RotatingFileSink.h"

#include <cerrno>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>

namespace os = spdlog::details::os;

RotatingFileSink::RotatingFileSink(std::string file, size_t maxFileBytes, size_t rotatedFiles,
                                   const Brannock::TimeSource& time)
    : BaseFile(std::move(file)), MaxFileBytes(maxFileBytes), RotatedFiles(rotatedFiles), Time(time)
{
    // Only construction fails outright; after this, failures drop lines instead of throwing.
    if (!Open())
        spdlog::throw_spdlog_ex("Failed opening file " + BaseFile + " for writing", LastError);
}

RotatingFileSink::~RotatingFileSink()
{
    // File is null after a failure whose retry has not yet succeeded.
    if (File != nullptr)
        std::fclose(File);
}

uint64_t RotatingFileSink::LostLines()
{
    // mutex_ is the base sink's own lock, so the count agrees with what sink_it_ has done.
    std::lock_guard<std::mutex> lock(mutex_);
    return Lost;
}

std::string RotatingFileSink::RotatedName(const std::string& file, size_t index)
{
    // Index 0 is the live file, so Rotate moves it with the same code as the rotated ones.
    if (index == 0)
        return file;
    std::string stem;
    std::string extension;
    std::tie(stem, extension) = spdlog::details::file_helper::split_by_extension(file);
    // The index goes before the extension: "logs/name.log" splits into "logs/name" and ".log", so
    // index 3 gives "logs/name.3.log".
    return fmt::format("{}.{}{}", stem, index, extension);
}

bool RotatingFileSink::Open()
{
    // As spdlog's sink does: a folder removed while the program runs is made again.
    os::create_dir(os::dir_name(BaseFile));
    std::FILE* opened = nullptr;
    // Cleared so that a failure that sets no errno reports 0 rather than an older value.
    errno = 0;
    if (os::fopen_s(&opened, BaseFile, "ab"))
    {
        LastError = errno;
        return false;
    }
    // File is set only on success, so a failed Open leaves it null and later lines keep retrying.
    File = opened;
    try
    {
        FileBytes = os::filesize(File);
    }
    catch (const spdlog::spdlog_ex&)
    {
        // Counted from here on; the file rotates a little late.
        FileBytes = 0;
    }
    return true;
}

bool RotatingFileSink::TryAgain()
{
    const int64_t now = Time.NowNs();
    if (now < NextAttemptNs)
        return false;
    // Scheduled before Open, so a failed open waits a full period: a failure at 5.2 s is retried
    // no earlier than 6.2 s.
    NextAttemptNs = now + kRetryPeriodNs;
    return Open();
}

bool RotatingFileSink::MakeRoom(size_t bytes)
{
    // With MaxFileBytes 100 and FileBytes 90, 10 bytes fit and 11 rotate; a line larger than the
    // limit still lands in an empty file through the size check below.
    if (FileBytes + bytes <= MaxFileBytes)
        return true;
    // Flushed first so that filesize sees everything written and Rotate closes a file with nothing
    // left to write.
    if (std::fflush(File) != 0)
    {
        LastError = errno;
        return false;
    }
    Unflushed = 0;
    // A file emptied from outside (or on a disk that took nothing) is written
    // on rather than rotated, as spdlog's sink does.
    size_t realBytes = 0;
    try
    {
        realBytes = os::filesize(File);
    }
    catch (const spdlog::spdlog_ex&)
    {
        // When the size cannot be read, the counted size is used, so the file rotates.
        realBytes = FileBytes;
    }
    if (realBytes == 0)
    {
        FileBytes = 0;
        return true;
    }
    return Rotate();
}

bool RotatingFileSink::Rotate()
{
    // Closed first: Windows renames no open file. Everything was flushed.
    std::fclose(File);
    File = nullptr;
    // Works from the oldest down: with RotatedFiles 2, name.1.log replaces name.2.log, then
    // name.log becomes name.1.log.
    for (size_t index = RotatedFiles; index > 0; --index)
    {
        const std::string from = RotatedName(BaseFile, index - 1);
        // Gaps are skipped, so a rotation cut short earlier carries on from where it stopped.
        if (!os::path_exists(from))
            continue;
        const std::string to = RotatedName(BaseFile, index);
        // The target is removed first because rename does not replace an existing file on every
        // platform.
        os::remove(to);
        if (os::rename(from, to) != 0)
        {
            // The files stay as they are; the next attempt takes up the
            // renaming where it stopped.
            LastError = errno;
            return false;
        }
    }
    return Open();
}

bool RotatingFileSink::Write(const spdlog::memory_buf_t& text)
{
    if (std::fwrite(text.data(), 1, text.size(), File) != text.size())
    {
        LastError = errno;
        return false;
    }
    FileBytes += text.size();
    return true;
}

void RotatingFileSink::Fail(uint64_t lines)
{
    // After a successful flush Unflushed is zero, so only lines written since that flush are
    // added.
    Lost += lines + Unflushed;
    Unflushed = 0;
    if (File != nullptr)
    {
        // What the buffer still holds is among the lines counted.
        std::fclose(File);
        File = nullptr;
    }
    NextAttemptNs = Time.NowNs() + kRetryPeriodNs;
    // Only the first failure of a run throws; a line written in full clears Failing, so a later
    // failure is reported again.
    if (Failing)
        return;
    Failing = true;
    spdlog::throw_spdlog_ex("Cannot write " + BaseFile +
                                "; its lines are dropped and counted until it can be written again",
                            LastError);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& message)
{
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    if (File == nullptr && !TryAgain())
    {
        ++Lost;
        return;
    }

    spdlog::memory_buf_t report;
    // The warning takes the triggering message's time, source and logger, so it reads like any
    // other line.
    if (Lost > 0)
    {
        const std::string text = fmt::format(kLostLines, Lost);
        const spdlog::details::log_msg reportMessage(message.time, message.source, message.logger_name,
                                                     spdlog::level::warn, text);
        formatter_->format(reportMessage, report);
    }
    // Room is made for the warning and the line together, so a rotation cannot fall between them.
    if (!MakeRoom(report.size() + line.size()))
        return Fail(1);
    if (report.size() > 0)
    {
        // On disk before the count is forgotten.
        if (!Write(report))
            return Fail(1);
        if (std::fflush(File) != 0)
        {
            LastError = errno;
            return Fail(1);
        }
        Unflushed = 0;
        // Lost is zeroed only after the flush succeeded; a failure before that keeps the count.
        Lost = 0;
    }
    if (!Write(line))
        return Fail(1);
    ++Unflushed;
    Failing = false;
}

void RotatingFileSink::flush_()
{
    if (File == nullptr)
        return;
    if (std::fflush(File) != 0)
    {
        LastError = errno;
        // Only the lines still buffered are lost; this call adds no new ones.
        Fail(0);
        return;
    }
    Unflushed = 0;
}
