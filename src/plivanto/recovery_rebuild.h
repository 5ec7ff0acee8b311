// The rebuild's way through the recovery sections, once a section is to
// be rebuilt or was found damaged: every data section read again where it
// is sound and rebuilt where not (repair.h), then what the report says of
// it. With -c the repair writes a scratch file, and what had not gone out
// yet follows from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plivanto/copy_findings.h"
#include "plivanto/new_output.h"
#include "plivanto/repair.h"

// Rebuilds the set whose headers name `set_name` and `last` into `output`:
// "Processing" lines for the sections after `shown_after`, then the size,
// then a line for each section repaired; a failure when the file cannot be
// rebuilt exactly.
void rebuild_with_recovery(const NewOutput& output, CopyFindings& findings, const std::string& set_name, int32_t last,
                           int32_t shown_after);

// Why a repair did not give the file: the sections it could not rebuild,
// recovery sections it did not use, and what stopped it.
std::string repair_failure(const RepairResult& result);

// The lines that name the sections of a rebuild that failed its check
// values.
std::string checksum_error_lines(const std::vector<std::string>& names);
