// How kvx treats the user's files: inputs must be regular files, and an
// output is written to a temporary file beside its target and renamed over it
// only once it is complete, so that a failed, interrupted or refused command
// leaves every file as it was. Used from the command's main thread; the
// signal handlers installed by InstallFileSignals may run on any thread.
#ifndef KVX_TOOL_FILES_H
#define KVX_TOOL_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

namespace kvxtool {

// Fails naming the file when it is missing or unreadable (with the system's
// reason), or when it is not a regular file (with its kind: "is a directory").
void RequireRegularFile(const std::string& file);

// True when both paths name one file (device and inode), through links.
// False when either does not exist.
bool SameFile(const std::string& a, const std::string& b);

// SIGINT, SIGTERM and SIGHUP remove the temporary file of the OutputFile
// being written and end the process with the signal; SIGXFSZ is ignored, so
// that a write beyond the file-size limit fails with "File too large" instead
// of killing kvx. Called once by main.
void InstallFileSignals();

// An output file under construction. The library writes temp(); commit()
// gives it the target's mode and renames it over the target. Destroyed
// without a commit, it removes the temporary file and the target is as it
// was. One at a time.
class OutputFile {
 public:
  // Fails naming the target when it exists and is not a regular file, when it
  // is the same file as one of inputs, or when no file can be created in its
  // folder (with the system's reason). A symbolic link is followed: the file
  // it names is replaced, and the link stays.
  explicit OutputFile(const std::string& target, const std::vector<std::string>& inputs = {});
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& temp() const { return temp_; }
  const std::string& target() const { return target_; }

  // Renames the temporary file over the target; fails naming the target with
  // the system's reason. When it replaces an existing file, the new one is
  // flushed to the disk first, so that a crash leaves the old file or the
  // whole new one, never an empty one under the name. A new name is not
  // flushed (as cp does not), unless durable: then the folder is flushed
  // too, so that the rename is on the disk when the command ends.
  void commit(bool durable = false);

  // What the written file holds, as ExamineFile tells it (kxf only); a
  // failure names the target, not the temporary file.
  FileFacts examine();

  // After a failed write: the system's reason for it, found by writing a
  // little more to the end of the temporary file ("No space left on device",
  // "File too large"); empty when that write succeeds.
  std::string probeWriteError();

 private:
  std::string target_;    // as the user named it
  std::string resolved_;  // the file that is replaced (a link's target)
  std::string temp_;
  int fd_ = -1;            // the temporary file, open until commit
  unsigned mode_ = 0666;   // given to the file at commit
  bool replaces_ = false;  // the target existed when the output was made
  bool committed_ = false;
};

// The reason a write into out's temporary file failed: what the library and
// the plug-ins logged about it, else what a probe write meets, else the
// ring's last error as text (lastError 0: none); may be empty.
std::string WriteReason(OutputFile& out, int32_t lastError);

}  // namespace kvxtool

#endif  // KVX_TOOL_FILES_H
