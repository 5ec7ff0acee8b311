// The rebuild's report while a first header of another splitter's form is
// on trial: held back, shown once the header stands, dropped when the run
// starts over from the other sections' headers, so that either way the
// report is the one a run that had looked at them first would print.
// Nobody is asked for a section meanwhile, so every section read is under
// its built name: its Processing line is kept as its number alone, in runs,
// which keeps a set of 50,000 sections from holding its whole report in
// memory.
#pragma once

#include <cstdint>
#include <string>

// From here on the report is held (or not).
void hold_report(bool holding);
bool report_is_held();

// A part of the report; the Processing line of section `number`, read as
// `name` (its built name while the report is held).
void report(const std::string& text);
void report_processing(const char* name, int32_t number);

// Shows what was held, Processing lines named from `base`, and holds no
// more; or drops it.
void release_report(const char* base);
void drop_report();
