// Temporary outputs: written beside the target under a name of their own, renamed into place when whole.
// An interrupted run removes them all.
#pragma once
#include <string>

namespace crispel {

// Call once before any thread writes: new files take the mode the process's umask gives.
void RememberUmask();
// Removes the temporary files of writes in progress, and makes no more (an interrupted run).
void RemoveTempFiles();

// A file written under a temporary name beside path, removed by RemoveTempFiles until it is kept:
// its mode that of a plain create at path (or of the file it replaces). -1 with a reason.
int CreateTempBeside(const std::string& path, std::string* tmp, std::string* why);
// A FIFO or a character device named as the output (a pipe, /dev/null) is written to as it is, never
// replaced: its descriptor, opened for writing; -1 with a reason when it cannot be; -2 when path is no
// such thing (a file goes through a temporary file).
int OpenSpecialOutput(const std::string& path, std::string* why);

// Syncs and closes fd, then renames tmp into place (keep) or removes it. False with a reason.
bool FinishTemp(int fd, const std::string& tmp, const std::string& path, bool keep, std::string* why);

// Syncs and closes fd, the file staying under its temporary name (keep) until CommitStaged or
// DiscardStaged, or removes it: a run of many files replaces none of the old ones until all the new
// ones are whole. False with a reason.
bool StageTemp(int fd, const std::string& tmp, bool keep, std::string* why);
// Renames a staged file into place (false with a reason, the staged file removed), or removes it.
bool CommitStaged(const std::string& staged, const std::string& path, std::string* why);
void DiscardStaged(const std::string& staged);

}  // namespace crispel
