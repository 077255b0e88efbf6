#pragma once

#include <cstddef>
#include <string_view>

namespace Brannock
{
    // Whether `host` lies in the domain "invalid" (RFC 2606, RFC 6761): such a
    // name is reserved never to resolve, so it is refused at once instead of
    // being sent to a name server. Case does not matter; a final dot is taken
    // as written ("x.invalid.").
    constexpr bool IsReservedInvalidName(std::string_view host)
    {
        if (host.ends_with('.'))
            host.remove_suffix(1);
        constexpr std::string_view kDomain = "invalid";
        if (host.size() < kDomain.size())
            return false;
        const std::string_view last = host.substr(host.size() - kDomain.size());
        for (size_t i = 0; i < kDomain.size(); ++i)
        {
            char c = last[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != kDomain[i])
                return false;
        }
        return host.size() == kDomain.size() || host[host.size() - kDomain.size() - 1] == '.';
    }
}
