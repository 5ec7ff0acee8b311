// --check: examines a section set without writing anything and without
// asking for missing sections, and says, section by section, whether the
// rebuilt file would be the original.
#pragma once

#include <string>

#include "plivanto/check_report.h"
#include "plivanto/repair.h"
#include "plivanto/section_search.h"


// Examines the set whose first section is `first_section`; with `uudecode`,
// also whether the rebuilt text would decode. Returns the exit status: 0
// when the set is complete and every section is ok or unverified.
int do_check(const char* first_section, bool uudecode, CheckFormat style);

// The sections as the rebuild finds them with no one to ask: under their
// built names, found by their headers, or lost.
RepairSources checked_sources(const std::string& base, SectionSearch& search);
