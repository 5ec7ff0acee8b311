// A data section as krovet's cuts write it, in three steps: made under its
// temporary name with its head (section_layout.h) holding placeholder
// check values; the payload after it, written by the cut; then the head
// again with the check values the payload gave (of the same length), or,
// where they are known only later, the file closed and its head written by
// rewrite_head.
#pragma once

#include <cstdint>
#include <string>

#include "shared/file_id.h"
#include "shared/file_ops.h"
#include "shared/pending_files.h"

class SectionFile {
public:
    // Says "Writing NAME ...", makes the file and writes `head` at its start.
    SectionFile(const std::string& name, const std::string& head, PendingFiles& pending);

    const std::string& name() const { return name_; }
    const std::string& temporary() const { return temporary_; }
    int fd() const { return file_.fd(); }
    uint64_t head_size() const { return head_size_; }
    // Its identity, to find it again by.
    FileId id() const;

    // Writes `head`, the final one, over the placeholder and closes the file.
    void finish(const std::string& head);
    // Closes the file now; its head comes later.
    void close();
    // The open file, for a pass that writes its head itself.
    FileHandle take_file() { return std::move(file_); }

private:
    std::string name_;
    std::string temporary_;
    uint64_t head_size_;
    FileHandle file_;
};

// Writes `head` at the start of the section `name`, made as `temporary`,
// if that is still the file `id`, and closes it.
void rewrite_head(const std::string& name, const std::string& temporary, const FileId& id, const std::string& head);
