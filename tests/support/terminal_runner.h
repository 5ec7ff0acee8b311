// Runs a built program as a person at a terminal would: on a
// pseudo-terminal of its own (under wine, wine makes that the program's
// console), typing an answer once a prompt shows.
#pragma once

#include <string>
#include <vector>

struct TerminalOptions {
    std::string prompt = {};  // once this shows, `answer` is typed
    std::string answer = {};
    bool error_to_pipe = false;  // standard error on a pipe, not the terminal
    // When set, standard input is a pipe these bytes are written into,
    // then closed: the first `held_after` of them at once, the rest only
    // once `resume_once` shows (to see what the program shows meanwhile).
    std::string piped_input = {};
    size_t held_after = 0;
    std::string resume_once = {};
};

struct TerminalRun {
    std::string shown;  // all the terminal showed
    std::string piped;  // what reached standard error's pipe, when it had one
};

// Runs `program` (PLIVANTO_BINARY or KROVET_BINARY) with `args` in
// `directory`; gives up after 30 seconds.
TerminalRun at_terminal(const std::string& program, const std::vector<std::string>& args,
                        const std::string& directory, const TerminalOptions& options = {});
