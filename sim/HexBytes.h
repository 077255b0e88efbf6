#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Farlink::Sim
{
    // Reads bytes written as hexadecimal pairs separated by blanks,
    // "48 89 5C 24 08", handing each to put(std::uint8_t) in order. False at
    // the first character that is neither a blank nor part of a pair.
    template <class Put>
    bool ForEachHexByte(std::string_view text, Put&& put)
    {
        auto digit = [](char c) {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        for (std::size_t i = 0; i < text.size();)
        {
            if (text[i] == ' ')
            {
                ++i;
                continue;
            }
            const int high = digit(text[i]);
            const int low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
            if (high < 0 || low < 0)
                return false;
            put(static_cast<std::uint8_t>(high * 16 + low));
            i += 2;
        }
        return true;
    }
}
