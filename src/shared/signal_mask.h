// Room for the platform's set of blocked signals, kept opaque so that no
// header needs the platform's signal header; the platform's file checks
// that its set fits.
#pragma once

struct SignalMask {
    unsigned char bytes[128];
};
