// Replaces some of the file layer's system calls for one test, and puts the
// platform's own back afterwards.
#pragma once

#include "shared/system_calls.h"

class ScopedCalls {
public:
    ScopedCalls() : saved_(system_calls) {}
    ~ScopedCalls() { system_calls = saved_; }
    ScopedCalls(const ScopedCalls&) = delete;
    ScopedCalls& operator=(const ScopedCalls&) = delete;
    SystemCalls* operator->() { return &system_calls; }

private:
    SystemCalls saved_;
};
