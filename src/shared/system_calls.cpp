/*
 * Fills the shared table of system calls from platform_calls() during static initialisation.
 */
#include "shared/system_calls.h"

SystemCalls system_calls = platform_calls();
