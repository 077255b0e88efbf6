/*
 * Defines the process-wide server pointer, which stays null until a server sets it.
 */
#include "server/RunningServer.h"

RunningServer* g_FarlinkServer = nullptr;
