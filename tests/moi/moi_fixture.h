// moi_fixture.h - the fixture of the multi-file ring tests: the fake
// providers registered, a fresh file table, and helpers to list files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex.h"
#include "korvex/korvex/core/locks.h"
#include "korvex/korvex/files/fileinst.h"
#include "korvex/korvex/files/handles.h"
#include "korvex/korvex/multi/moi.h"
#include "moi_fakes.h"

namespace moifake {

// Gives each test the same start: the state behind S() lives for the whole run, so SetUp empties
// it before registering the four fake providers, and the counters then describe one test alone. A
// test lists files with MakeFile and passes them to Add, first with ring 0 and then with the value
// that call returned. TearDown closes the rings noted in open_, and only then counts the open
// pairs and unregisters the providers.
class MoiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KVX_Initialize();
    service_ = KVX_GetServiceProc();
    S().files.clear();
    for (std::atomic<int>* c :
         {&S().ioOpens, &S().ioCloses, &S().formatOpens, &S().formatCloses, &S().formatReleases,
          &S().memOpens, &S().memCloses, &S().comOpens, &S().comCloses}) {
      c->store(0);
    }
    S().memOpenSizes.clear();
    S().comOpenEntries.clear();
    S().comMaxEntries = 0xFFFFFFFFu;
    S().memMisalign = 0;
    S().blockGetObjects = false;
    S().blockedCalls = 0;
    io_ = MakeIo();
    format_ = MakeFormat();
    mem_ = MakeMem();
    com_ = MakeCom();
    ASSERT_EQ(0, service_(KVX_REG_IO, &io_, 0, 0));
    ASSERT_EQ(0, service_(KVX_REG_FORMAT, &format_, 0, 0));
    ASSERT_EQ(0, service_(KVX_REG_MEM, &mem_, 0, 0));
    ASSERT_EQ(0, service_(KVX_REG_COM, &com_, 0, 0));
  }
  void TearDown() override {
    // A test that closes a ring itself clears open_, or the handle would be closed a second time
    // here.
    for (KVX_HANDLE h : open_) KVX_Close(h);
    KVX_FlushCache();
    EXPECT_EQ(0, S().OpenPairs()) << "every IO instance the ring opened is closed";
    service_(KVX_UNREG_IO, &io_, 0, 0);
    service_(KVX_UNREG_FORMAT, &format_, 0, 0);
    service_(KVX_UNREG_MEM, &mem_, 0, 0);
    service_(KVX_UNREG_COM, &com_, 0, 0);
    KVX_Shutdown();
  }

  // Adds a file of `frames` frames (created in the fake file table unless
  // missing) to ring (0 creates one).
  int32_t Add(KVX_HANDLE ring, const std::wstring& path, uint32_t flags = KVX_RD,
              uint32_t preload = 2, const wchar_t* alternate = nullptr) {
    const int32_t h = KVX_OpenRingMultiple(ring, path.c_str(), flags, kFormatId, kIoId, kMemId,
                                           kComId, &info_, nullptr, preload, alternate, nullptr);
    // Only the call that creates a ring notes it, since later additions return the same low 16
    // bits: 0x00010005 and 0x00020005 are both handle 5.
    if (ring == 0 && h != 0) open_.push_back(static_cast<KVX_HANDLE>(h) & 0xFFFFu);
    return h;
  }
  void MakeFile(const std::wstring& path, uint32_t streams = 1, uint32_t objectSize = 4096,
                uint32_t frames = 8, uint32_t seed = 1) {
    File f;
    f.streams = streams;
    f.objectSize = objectSize;
    f.frames = frames;
    f.seed = seed;
    S().AddFile(path, std::move(f));
  }
  // Handle 5 is element 4. The value must come from a successful Add, as 0 would index element -1.
  static kvx::HandleEntry& Entry(int32_t h) { return kvx::handles[(h & 0xFFFF) - 1]; }

  KVX_SERVICEPROC service_ = nullptr;
  IoProvider io_;
  FormatProvider format_;
  MemProvider mem_;
  ComProvider com_;
  RingInfo info_{};
  std::vector<KVX_HANDLE> open_;
};

}  // namespace moifake
