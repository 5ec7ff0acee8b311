// The files a run reads as its inputs, so that no output is ever created
// over one of them: the combiner notes them, the decoder asks.
#pragma once

#include "shared/file_id.h"

// Notes a file read as a section.
void note_input(const FileId& id);
// Notes the sections' base name: its numbered siblings count as inputs too,
// once an output name turns out to exist.
void note_section_base(const char* base);
// True when `name` exists and is one of this run's inputs. When the
// sections' directory cannot be listed, an existing name is taken for one.
bool is_input_file(const char* name);
// The same for the file `id` (standard output as given, with -c).
bool is_input_identity(const FileId& id);
// True when `id` is one of the files noted so far.
bool is_noted_input(const FileId& id);

// Forgets everything, for a new run in the same process.
void reset_input_files();
