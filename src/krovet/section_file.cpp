/*
 * Makes a section under its temporary name and writes its head at both ends of the cut, reporting
 * failures under the final name.
 */
#include "krovet/section_file.h"

#include <utility>

#include "shared/failure.h"
#include "shared/progress.h"

SectionFile::SectionFile(const std::string& name, const std::string& head, PendingFiles& pending)
    : name_(name), temporary_(pending.add(name)), head_size_(head.size())
{
    print_beside_meter("Writing %s ...\n", name_.c_str());
    file_ = create_new(temporary_.c_str());
    // Leaves the descriptor just past the head, where the payload's sequential writes continue.
    if (!file_.is_open() || !write_all(file_.fd(), head.data(), head.size())) fail_writing(name_.c_str());
}

FileId SectionFile::id() const
{
    FileId id;
    if (!file_id_of(file_.fd(), id)) fail_writing(name_.c_str());
    return id;
}

void SectionFile::finish(const std::string& head)
{
    // Overwrites in place, so a longer head would cover the payload's first bytes.
    if (!write_at(file_.fd(), head.data(), head.size(), 0)) fail_writing(name_.c_str());
    close();
}

void SectionFile::close()
{
    // Some write errors surface only at close, so its result counts too.
    if (!file_.close()) fail_writing(name_.c_str());
}

void rewrite_head(const std::string& name, const std::string& temporary, const FileId& id, const std::string& head)
{
    FileHandle section = reopen_for_writing(temporary.c_str(), id);
    if (!section.is_open() || !write_at(section.fd(), head.data(), head.size(), 0) || !section.close()) {
        fail_writing(name.c_str());
    }
}
