// Inputs checked before any open, outputs written beside their targets and
// renamed over them on success (see files.h).
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "console.h"

namespace kvxtool {

namespace {

// The temporary file a signal must remove: set while an OutputFile holds
// one. Sequentially consistent: a handler on another thread sees the path
// only once its text is complete.
std::atomic<const char*> gTempForSignal{nullptr};

void OnSignal(int sig) {
  // The interrupted code finds errno as it left it (the signal raised again
  // below is delivered only once the handler has returned).
  const int savedErrno = errno;
  if (const char* path = gTempForSignal.load()) ::unlink(path);
  // A progress line may be half drawn: end it.
  if (::isatty(STDERR_FILENO) == 1) {
    ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  errno = savedErrno;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::string Refusal(const std::string& file, mode_t mode) {
  std::string kind = KindOf(mode);
  if (kind.rfind("a ", 0) == 0) return file + ": is " + kind + ", not a regular file";
  return file + ": " + kind;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void RequireRegularFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    throw Failure(Format("%s: does not open: %s", file.c_str(), std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) throw Failure(Refusal(file, st.st_mode));
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Failure(Format("%s: does not open: %s", file.c_str(), std::strerror(errno)));
  ::close(fd);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void InstallFileSignals() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  std::signal(SIGXFSZ, SIG_IGN);
}

OutputFile::OutputFile(const std::string& target, const std::vector<std::string>& inputs)
    : target_(target), resolved_(target) {
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) throw Failure(Refusal(target, st.st_mode));
  for (const std::string& input : inputs) {
    if (SameFile(input, target)) {
      throw Failure(Format("%s: is the same file as %s; a file is not copied onto itself",
                           target.c_str(), input.c_str()));
    }
  }
  struct stat link {};
  if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && exists) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      resolved_ = real;
      std::free(real);
    }
  }
  replaces_ = exists;
  if (exists) {
    mode_ = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  }
  // A short name keeps the temporary's name within the file system's limit.
  std::string name = NameOf(resolved_).substr(0, 200);
  // The temporary keeps the target's extension: a FORMAT provider may choose
  // its layout by it (isomedia writes QuickTime brands for .mov).
  std::string extension;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name.size() - dot <= 8) extension = name.substr(dot);
  std::string pattern = FolderOf(resolved_) + "/." + name + ".kvx-XXXXXX" + extension;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  fd_ = ::mkostemps(buffer.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd_ < 0) {
    throw Failure(Format("%s: cannot create a file in %s: %s", target.c_str(),
                         FolderOf(resolved_).c_str(), std::strerror(errno)));
  }
  temp_ = buffer.data();
  gTempForSignal.store(temp_.c_str());
}

OutputFile::~OutputFile() {
  if (!committed_) {
    gTempForSignal.store(nullptr);
    ::unlink(temp_.c_str());
  }
  if (fd_ >= 0) ::close(fd_);
}

void OutputFile::commit(bool durable) {
  const bool flush = replaces_ || durable;
  if (::fchmod(fd_, mode_) != 0 || (flush && ::fsync(fd_) != 0)) {
    throw Failure(Format("%s: cannot finish the file: %s", target_.c_str(), std::strerror(errno)));
  }
  if (::rename(temp_.c_str(), resolved_.c_str()) != 0) {
    throw Failure(Format("%s: cannot replace it: %s", target_.c_str(), std::strerror(errno)));
  }
  committed_ = true;
  gTempForSignal.store(nullptr);
  // The rename itself reaches the disk with its folder.
  int dir = flush ? ::open(FolderOf(resolved_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

FileFacts OutputFile::examine() {
  try {
    return ExamineFile(temp_, FormatChoice::kKxf);
  } catch (const Failure& e) {
    std::string what = e.what();
    for (size_t at = what.find(temp_); at != std::string::npos; at = what.find(temp_, at)) {
      what.replace(at, temp_.size(), target_);
      at += target_.size();
    }
    throw Failure(what);
  }
}

std::string OutputFile::probeWriteError() {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return "";
  static const char kZeros[64 * 1024] = {};
  off_t at = st.st_size;
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::pwrite(fd_, kZeros, sizeof kZeros, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    at += n;
  }
  return "";
}

std::string WriteReason(OutputFile& out, int32_t lastError) {
  std::string reason = TakeReason(out.temp(), false);
  if (reason.empty()) reason = out.probeWriteError();
  if (reason.empty()) reason = TakeReason(out.temp());
  if (reason.empty() && lastError != 0) {
    reason = Format("ring last error %d (%s)", lastError, ResultText(lastError));
  }
  return reason;
}

}  // namespace kvxtool
