// A whole file rewritten where it is, crash safe: for the result log and
// the files beside it, which the station's operators may write but never
// own (see deploy/README-STATION.md). A replacement by rename would give the
// file to whoever ran last, who could then chmod it and shut the others
// out; writing the file in place keeps its owner, group and mode.
//
// In place alone is not atomic: a crash could leave half of the new
// contents. So the new contents go first into the rewrite's copy beside the
// file (RewriteCopyOf: `file` + ".rewrite"), with the old contents and the
// file's identity, written in place too and flushed; only then is the file
// cut and written, and last the copy emptied. An empty copy means no
// rewrite is under way; the copy file itself stays (in a station's data
// folder the package makes it, and nobody but root may remove it).
//
// The next writer, under the file's lock, finishes what a crash left
// (FinishInterruptedRewrite): a copy that is not whole (the crash came
// while it was written) is emptied and the file, never touched yet, stays
// as it was; a whole copy whose file is still the very file it names and
// still holds the old contents or a part of the new ones (any prefix: the
// file is cut to nothing before the new contents are written) gets the new
// contents written again, so the line whose rewrite was cut short is there
// once. A copy whose file was since rotated, replaced or edited is emptied
// and the file left alone: what is there now is someone's newer contents.
//
// Every call here is made holding the file's CGuardLock
// (platform/file_lock.h). Shared by every system; the backends give
// WriteFileInPlace and FileIdentityOf (platform/atomic_file.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The rewrite's copy of `file`: `file` + ".rewrite".
std::string RewriteCopyOf(const std::string& file);

// Where a rewrite stands, for the tests that stop one there.
enum class RewriteStage {
  kCopyWritten,  // the copy is whole and on disk; the file not yet touched
  kFileWritten,  // the file holds the new contents; the copy not yet emptied
};

// Called at each stage when set (tests: a child process killed there).
void SetRewriteStageHook(std::function<void(RewriteStage)> hook);

// Makes `contents` the whole contents of `file` in place, `old` being what
// the caller read of it under the lock (empty for a missing file, which is
// made empty first). True when the new contents are on disk. Where the copy
// cannot be made at all (a folder that takes no new file, and no copy file
// there), the file is written in place without one, which is not crash
// safe but the only way the change arrives; a copy that cannot be written
// whole (a full disk) stops the rewrite before the file is touched. A
// failed write of the file puts `old` back; if even that fails the whole
// copy stays for the next writer to finish.
bool RewriteInPlace(const std::string& file, std::string_view old, std::string_view contents);

enum class RewriteRecovery {
  kNothing,    // no copy, or an empty one
  kFinished,   // the interrupted rewrite's new contents are now the file's
  kDiscarded,  // a copy that was not whole, or no longer the file's: emptied
  kFailed,     // a whole copy whose contents cannot be written: kept
};

// Finishes or discards what a crash left of a rewrite of `file`, as above.
RewriteRecovery FinishInterruptedRewrite(const std::string& file);

}  // namespace platform
