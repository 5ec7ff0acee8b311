/*
 * Holds the run's one shared state, which reset_state zeroes and set_infilename gives its first
 * name.
 */
#include "plivanto/combine_state.h"

#include <cstring>

#include "shared/text.h"

CombineState state;

void reset_state()
{
    state = CombineState{};
}

bool set_infilename(const char* name)
{
    // Equal length fails too: the terminating zero needs a byte.
    if (std::strlen(name) >= sizeof state.infilename) return false;
    copy_text(state.infilename, name);
    return true;
}
