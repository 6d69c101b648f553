// late_thread_test.cpp - a ring thread that outlives its close (its COM
// provider blocks for longer than the close waits) still calls into the
// plug-in modules after KVX_Shutdown: the stop keeps the modules loaded, with
// a level-1 message, until that thread has released its ring. Run in a
// process of its own, which would die of a call into an unloaded module.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"
#include "pellax.h"

namespace {

constexpr ProviderId kNone{};

// queuecom under another identifier, whose AddBuffer blocks while `block`
// is set before it calls queuecom's own.
std::atomic<bool> block{false};
std::atomic<int> blockedCalls{0};
int32_t (*queuecomAdd)(KVX_INST, const BufferDesc*) = nullptr;
int32_t BlockingAdd(KVX_INST inst, const BufferDesc* buffer) {
  if (block.load()) {
    blockedCalls.fetch_add(1);
    while (block.load()) usleep(1000);
  }
  return queuecomAdd(inst, buffer);
}

std::atomic<int> keptMessages{0};
void Sink(int module, int, const wchar_t* text, void*) {
  if (module == 2 && std::wstring(text).find(L"modules stay loaded") != std::wstring::npos)
    keptMessages.fetch_add(1);
}

int Threads() {
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// The scenario, in the child: 0 when it ends as it should, else the step
// that went wrong.
int Scenario(const std::string& directory) {
  Pellax_SetLevel(2, 1);
  Pellax_SetSink(&Sink, nullptr);
  std::thread([] {}).join();
  const int threadsBefore = Threads();
  if (KVX_Initialize() != 0) return 10;
  const std::string narrow = directory + "/late.kxf";
  const std::wstring path(narrow.begin(), narrow.end());
  RingOptions options{KVX_KXF_OPTION_STREAMS(1), 0, 0, 0};
  RingInfo info;
  const KVX_HANDLE file =
      KVX_Open(path.c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
  if (file == 0) return 11;
  std::vector<uint8_t> object(4000, 0x33);
  for (uint32_t f = 0; f < 16; ++f) {
    const KvxFrameRequest request{f, 0};
    if (KVX_Write(file, &request, object.data(), 4000, f, 0, f) != 0) return 12;
  }
  if (KVX_Close(file) != 0) return 13;

  ProviderSet set{};
  if (KVX_GetProvider(kNone, kNone, kNone, KVX_ID_QUEUECOM, &set, 0) != 0 || set.com == nullptr)
    return 14;
  ComProvider blocking = *set.com;
  blocking.id.data4[7] ^= 0x4C;
  queuecomAdd = set.com->AddBuffer;
  blocking.AddBuffer = BlockingAdd;
  if (KVX_GetServiceProc()(KVX_REG_COM, &blocking, 0, 0) != 0) return 15;

  const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_RD, 1u << 20, KVX_ID_KXF, KVX_ID_POSIXIO,
                                       KVX_ID_HEAPMEM, blocking.id, &info, nullptr);
  if (ring == 0) return 16;
  block = true;
  const KvxFrameRequest request{0, 0};
  if (KVX_ReadRing(ring, &request, 16, 0) != 0) return 17;
  for (int i = 0; i < 5000 && blockedCalls.load() == 0; ++i) usleep(1000);
  if (blockedCalls.load() == 0) return 18;
  if (KVX_Close(ring) != 0) return 19;  // gives up on the thread after 10 s
  if (KVX_Shutdown() != 0) return 20;
  // The late thread goes on: into queuecom, then the release of its ring
  // through kxf, posixio, heapmem and queuecom.
  block = false;
  for (int i = 0; i < 5000 && Threads() != threadsBefore; ++i) usleep(1000);
  if (Threads() != threadsBefore) return 22;
  if (keptMessages.load() != 1) return 21;
  return 0;
}

TEST(LateThread, StopKeepsTheModulesLoadedUntilALateRingThreadEnds) {
  char pattern[] = "/tmp/kvx-late-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(Scenario(pattern));
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(pattern);
  ASSERT_TRUE(WIFEXITED(status)) << "the process died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status);
}

}  // namespace
