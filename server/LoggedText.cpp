/*
 * Prepares outside text for a log line by cutting it to kLoggedTextBytes bytes on a UTF-8
 * character boundary, masking control bytes as '?', and appending the full length when it was cut.
 */
#include "server/LoggedText.h"

#include <fmt/format.h>

namespace
{
    bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}

std::string LoggedText(std::string_view text)
{
    size_t kept = text.size();
    if (kept > kLoggedTextBytes)
    {
        kept = kLoggedTextBytes;
        // Back to the start of the character that the cut would split.
        while (kept > 0 && IsContinuationByte(text[kept]))
            --kept;
    }
    std::string logged(text.substr(0, kept));
    for (char& c : logged)
    {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above are kept, so multi-byte UTF-8 characters survive.
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    if (kept < text.size())
        logged += fmt::format("... ({} bytes)", text.size());
    return logged;
}
