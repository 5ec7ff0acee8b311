/*
 * Prompts on standard output, then reads one line from standard input byte by byte and turns it
 * into a path or a request to rebuild.
 */
#include "plivanto/section_prompt.h"

#include <cstdio>

#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/section.h"

PromptAnswer ask_for_section(const char* name, const char* extension, bool can_rebuild)
{
    std::printf("\nError reading file : %s\n", shown_name(name).c_str());
    if (can_rebuild) {
        std::printf("Enter the section[ %s ] (w/ full path, or none to rebuild it) : ", extension);
    } else {
        std::printf("Enter the section[ %s ] (w/ full path) : ", extension);
    }
    std::fflush(stdout);
    int c = std::getc(stdin);
    if (c == EOF && can_rebuild) {
        // No answer is coming: the report goes on below the prompt.
        std::printf("\n");
        return {true, ""};
    }
    if (c == EOF) return {false, name};
    std::string answer;
    bool at_nul = false;
    for (; c != EOF && c != '\n'; c = std::getc(stdin)) {
        at_nul = at_nul || c == '\0';
        // Up to name_buffer_size + 1 bytes are kept, so an overlong answer still fails below after
        // losing a CR.
        if (!at_nul && answer.size() <= static_cast<size_t>(name_buffer_size)) answer.push_back(static_cast<char>(c));
    }
    // Once a NUL was met, the last byte kept no longer stands right before the LF, so a CR there
    // is text.
    if (c == '\n' && !at_nul && !answer.empty() && answer.back() == '\r') answer.pop_back();
    if (answer.size() >= static_cast<size_t>(name_buffer_size)) fail(1, "\nFile name too long (over 255 characters). Program terminated.\n");
    if (answer.empty() && can_rebuild) return {true, ""};
    return {false, answer};
}
