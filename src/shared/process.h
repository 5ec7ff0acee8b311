// What a program sets up about its own process: the standard streams and
// the signals that ask it to stop.
#pragma once

#include "shared/signal_mask.h"

// Readies the process: a standard stream closed at start reads as empty
// and discards what is written (it is opened on the null device), so that
// no file the program opens later can take its place; the streams are in
// binary mode; standard output is buffered, never written to a console a
// character at a time; a file-size limit is a failed write, not a signal.
// False when that cannot be done.
bool guard_standard_streams();

// The command line as UTF-8, whatever the platform hands over (on Windows
// the ANSI code page loses every other letter).
void read_arguments_as_utf8(int& argc, char**& argv);

// Standard output taken for a file's bytes alone (-c): the descriptor they
// go to, while everything printed on standard output goes to standard error
// from here on. A reader that goes away is a failed write, not a signal.
// `terminal` (nothing changed) when it is a terminal, `failed` when it
// cannot be taken; `fd` is set only when taken.
enum class DataOutput { taken, terminal, failed };
DataOutput take_standard_output_for_data(int& fd);

// The signals that ask a program to stop: SIGINT, SIGTERM and, where the
// platform has it, SIGHUP. `handler` is called on each.
void on_stop_signals(void (*handler)(int));

// Holds the stop signals back while it lives, where the platform can, so
// that a handler never sees a list half changed.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    SignalMask saved_{};
};
