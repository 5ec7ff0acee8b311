// The one question plivanto asks: the path of a section not found under
// its name, at the console.
#pragma once

#include <string>

struct PromptAnswer {
    bool rebuild = false;  // an empty answer, or none, where the recovery sections can rebuild it
    std::string path;      // else the path to read it under
};

// Asks for the section built as `name`, whose numbered extension is
// `extension`. At the end of the input the path is `name`, to be tried once
// more. The answer is the text before the first NUL or line end (LF or
// CR LF) of one line; the rest of the line is read and dropped. Where the
// recovery sections can rebuild the section (`can_rebuild`), the prompt
// says so, and an empty answer or the end of the input asks for that. An
// answer too long for a name fails the run.
PromptAnswer ask_for_section(const char* name, const char* extension, bool can_rebuild);
