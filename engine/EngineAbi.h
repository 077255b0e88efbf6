#pragma once

// The game's engine and the plug-in host are Windows x64 code. Every engine
// function pointer, engine virtual operation and host callback is declared
// with this convention so that the same client code calls the real engine on
// Windows and the simulated one elsewhere.
#if defined(_WIN32)
#define FARLINK_ENGINE_CALL
#else
#define FARLINK_ENGINE_CALL __attribute__((ms_abi))
#endif
