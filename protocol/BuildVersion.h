#pragma once

// The build version a client presents when it joins; a server admits only its
// own and announces it to the server list. Both sides take it from here.
namespace Brannock
{
    inline constexpr const char* kBuildVersion = "385f9dd";
}
