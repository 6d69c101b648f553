// A process that returns from main without KVX_Shutdown ends cleanly with the
// code main returned, whichever engine served posixio's asynchronous reads
// and whether a ring was still running: the library stops itself at unload,
// and the modules' global state must still be usable then.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct ExitCase {
  const char* engine;  // KVX_POSIXIO_ASYNC; "" for the default
  const char* mode;    // what the host leaves behind
};

// The host's status; -1 when it did not end within a minute (killed).
int RunHost(const ExitCase& c, const std::string& directory) {
  const std::string host = std::string(KVX_TEST_BIN_DIR) + "/kvx_exit_host";
  const pid_t pid = fork();
  if (pid == 0) {
    if (*c.engine != '\0')
      setenv("KVX_POSIXIO_ASYNC", c.engine, 1);
    else
      unsetenv("KVX_POSIXIO_ASYNC");
    execl(host.c_str(), host.c_str(), directory.c_str(), c.mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -2;
  int status = 0;
  for (int waited = 0; waited < 600; ++waited) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(ExitWithoutShutdown, HostThatReturnsFromMainEndsWithItsCode) {
  char pattern[] = "/tmp/kvx-exit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const ExitCase cases[] = {
      {"", "closed"},      {"", "open"},      {"threads", "closed"},
      {"threads", "open"}, {"uring", "open"}, {"sync", "open"},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + "/" + c.mode);
    const int status = RunHost(c, pattern);
    ASSERT_NE(status, -1) << "the host did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::filesystem::remove_all(pattern);
}

}  // namespace
