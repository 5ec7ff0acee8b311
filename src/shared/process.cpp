#include "shared/process.h"

#include <fcntl.h>

#include <csignal>
#include <cstdio>

#include "shared/platform.h"

bool guard_standard_streams()
{
#ifdef SIGXFSZ
    // A file-size limit must show up as a failed write that is reported,
    // not as a silent kill. Should that fail, the limit still ends the run
    // by signal: never as a success.
    (void)std::signal(SIGXFSZ, SIG_IGN);
#endif
    for (int fd = 0; fd <= 2; ++fd) {
        if (!standard_stream_is_closed(fd)) continue;
        // The lowest free descriptor is taken: this one.
        if (::open(null_device, fd == 0 ? O_RDONLY : O_WRONLY) != fd) return false;
    }
    standard_streams_in_binary_mode();
    buffer_standard_output();
    return true;
}

DataOutput take_standard_output_for_data(int& fd)
{
    fd = -1;
    if (standard_output_is_terminal()) return DataOutput::terminal;
    if (std::fflush(stdout) != 0) return DataOutput::failed;
    fd = move_standard_output_aside();
    if (fd < 0) return DataOutput::failed;
#ifdef SIGPIPE
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
    return DataOutput::taken;
}

void read_arguments_as_utf8(int& argc, char**& argv)
{
    arguments_as_utf8(argc, argv);
}

void on_stop_signals(void (*handler)(int))
{
    for (const int signal : stop_signals()) (void)std::signal(signal, handler);
}

StopSignalsHeld::StopSignalsHeld()
{
    hold_stop_signals(saved_);
}

StopSignalsHeld::~StopSignalsHeld()
{
    release_stop_signals(saved_);
}
