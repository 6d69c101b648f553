// handle_rules_test.cpp - every call on a handle decodes its handle value the
// same way: one table of results over a plain file, a read ring, a write
// ring and a multi-file ring (reference plug-ins), those values with file
// bits set, the dummy handle, values out of range and a closed handle; and a
// request of 0 frames or of the wrong direction is refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"

namespace {

constexpr ProviderId kNone{};
constexpr uint32_t kFrames = 20;

class HandleRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(KVX_Initialize(), 0);
    char pattern[] = "/tmp/kvx-handle-rules-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    read_ = Path("read.kxf");
    RingOptions options{KVX_KXF_OPTION_STREAMS(1), 0, 0, 0};
    RingInfo info;
    const KVX_HANDLE writer =
        KVX_Open(read_.c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
    ASSERT_NE(writer, 0u);
    std::vector<uint8_t> object(3000, 0x5A);
    for (uint32_t f = 0; f < kFrames; ++f) {
      const KvxFrameRequest request{f, 0};
      ASSERT_EQ(KVX_Write(writer, &request, object.data(), 3000, f, 0, f), 0);
    }
    ASSERT_EQ(KVX_Close(writer), 0);

    plain_ =
        KVX_Open(read_.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, nullptr);
    readRing_ = KVX_OpenRing(read_.c_str(), KVX_RD, 1u << 20, KVX_ID_KXF, KVX_ID_POSIXIO,
                             KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
    const std::wstring recorded = Path("write.kxf");
    writeRing_ = KVX_OpenRing(recorded.c_str(), KVX_WR, 1u << 20, KVX_ID_KXF, KVX_ID_POSIXIO,
                              KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
    const KVX_HANDLE first =
        KVX_OpenRingMultiple(0, read_.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                             KVX_ID_QUEUECOM, &info, nullptr, 2, nullptr, nullptr);
    multi_ = first & 0xFFFF;
    ASSERT_NE(plain_, 0u);
    ASSERT_NE(readRing_, 0u);
    ASSERT_NE(writeRing_, 0u);
    ASSERT_NE(multi_, 0u);
    ASSERT_EQ(KVX_OpenRingMultipleComplete(multi_, 1u << 20, kNone, kNone, KVX_ID_HEAPMEM,
                                           KVX_ID_QUEUECOM, &info, nullptr),
              0);
    // The highest entry in use, closed: nothing opens in it again here.
    closed_ =
        KVX_Open(read_.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, nullptr);
    ASSERT_NE(closed_, 0u);
    ASSERT_EQ(KVX_Close(closed_), 0);
  }
  void TearDown() override {
    for (KVX_HANDLE h : {plain_, readRing_, writeRing_, multi_})
      if (h != 0) KVX_Close(h);
    KVX_Shutdown();
    std::filesystem::remove_all(directory_);
  }
  std::wstring Path(const char* name) {
    const std::string p = directory_ + "/" + name;
    return std::wstring(p.begin(), p.end());
  }

  std::string directory_;
  std::wstring read_;
  KVX_HANDLE plain_ = 0, readRing_ = 0, writeRing_ = 0, multi_ = 0, closed_ = 0;
};

TEST_F(HandleRules, EveryCallDecodesAHandleValueTheSameWay) {
  const KvxFrameRequest frame{1, 0};
  uint8_t buffer[16384];
  const KVX_EVENT event = kvx_event_create();
  using Call = std::function<int32_t(KVX_HANDLE)>;
  struct Row {
    const char* name;
    Call call;
  };
  const Row calls[] = {
      {"KVX_GetInfo",
       [](KVX_HANDLE h) {
         HandleInfo info;
         return KVX_GetInfo(h, &info);
       }},
      {"KVX_GetRingLastError", [](KVX_HANDLE h) { return KVX_GetRingLastError(h); }},
      {"KVX_Drop", [](KVX_HANDLE h) { return KVX_Drop(h); }},
      {"KVX_Abort", [](KVX_HANDLE h) { return KVX_Abort(h); }},
      {"KVX_Read",
       [&](KVX_HANDLE h) {
         uint32_t length = 0;
         return KVX_Read(h, &frame, buffer, sizeof buffer, &length, nullptr, nullptr, 0);
       }},
      {"KVX_ReadRing 0 frames", [&](KVX_HANDLE h) { return KVX_ReadRing(h, &frame, 0, event); }},
      {"KVX_WriteRing 1 frame", [&](KVX_HANDLE h) { return KVX_WriteRing(h, &frame, 1, event); }},
      {"KVX_WriteRing 0 frames", [&](KVX_HANDLE h) { return KVX_WriteRing(h, &frame, 0, event); }},
  };
  const KVX_HANDLE values[] = {plain_,
                               readRing_,
                               writeRing_,
                               multi_,
                               plain_ | 0x70000u,
                               readRing_ | 0x10000u,
                               multi_ | 0x10000u,
                               KVX_DUMMY_HANDLE,
                               0,
                               1001,
                               closed_};
  const char* names[] = {"plain",      "read ring", "write ring", "multi",
                         "plain+file", "ring+file", "multi+file", "dummy",
                         "0",          "1001",      "closed"};
  constexpr int32_t R = KVX_ERR_RANGE, N = KVX_ERR_NOT_OPEN, F = KVX_ERR_FAILED;
  // Columns as values above.
  const int32_t expected[][std::size(values)] = {
      {0, 0, 0, 0, R, R, 0, 0, R, R, N},  // KVX_GetInfo
      {F, 0, 0, 0, R, R, 0, 0, R, R, N},  // KVX_GetRingLastError
      {F, 0, 0, 0, R, R, 0, 0, R, R, N},  // KVX_Drop
      {F, 0, 0, 0, R, R, 0, 0, R, R, N},  // KVX_Abort
      {0, F, F, F, R, R, F, 0, R, R, N},  // KVX_Read
      {F, F, F, F, R, R, F, 0, R, R, N},  // KVX_ReadRing 0 frames
      {F, F, F, F, R, R, F, 0, R, R, N},  // KVX_WriteRing 1 frame (write ring left out)
      {F, F, F, F, R, R, F, 0, R, R, N},  // KVX_WriteRing 0 frames
  };
  static_assert(std::size(calls) == std::size(expected));
  for (size_t c = 0; c < std::size(calls); ++c) {
    for (size_t v = 0; v < std::size(values); ++v) {
      // A write request on the write ring would be served: that cell is
      // the one success of its row left out.
      if (c == 6 && values[v] == writeRing_) continue;
      EXPECT_EQ(calls[c].call(values[v]), expected[c][v]) << calls[c].name << " on " << names[v];
    }
  }
  kvx_event_close(event);
}

TEST_F(HandleRules, CloseRefusesValuesWithFileBitsExceptOnAMultiFileRing) {
  EXPECT_EQ(KVX_Close(plain_ | 0x70000u), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_Close(readRing_ | 0x10000u), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_Close(closed_), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_Close(0), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_Close(KVX_DUMMY_HANDLE), KVX_OK);
  HandleInfo info;
  EXPECT_EQ(KVX_GetInfo(plain_, &info), 0) << "the refused close left the file open";
  EXPECT_EQ(KVX_GetInfo(readRing_, &info), 0);
  EXPECT_EQ(KVX_Close(multi_ | 0x30000u), KVX_OK);
  multi_ = 0;
}

// A read request on a write ring was taken and never served, and the next
// write request waited for it for ever; a write request on a read ring was
// served as a read.
TEST_F(HandleRules, RingsRefuseRequestsOfTheOtherDirection) {
  const KvxFrameRequest frame{0, 0};
  const KVX_EVENT event = kvx_event_create();
  EXPECT_EQ(KVX_ReadRing(writeRing_, &frame, 1, event), KVX_ERR_FAILED);
  EXPECT_EQ(KVX_WriteRing(readRing_, &frame, 1, event), KVX_ERR_FAILED);
  EXPECT_EQ(kvx_event_wait(event, 0), 0) << "nothing was posted";
  // The read ring still serves a read.
  EXPECT_EQ(KVX_ReadRing(readRing_, &frame, 1, event), 0);
  EXPECT_EQ(kvx_event_wait(event, 20000), 1);
  kvx_event_close(event);
}

// KVX_Read and KVX_Write on a handle value that another thread closes and
// opens again meanwhile: they look at the entry only under the library lock
// (built with ThreadSanitizer, a look without it is reported as a race with
// the open that fills the entry).
TEST_F(HandleRules, ReadAndWriteOnAnEntryAnotherThreadReopens) {
  RingInfo info;
  const KVX_HANDLE reused =
      KVX_Open(read_.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, nullptr);
  ASSERT_EQ(reused, closed_) << "the lowest free entry is reused";
  ASSERT_EQ(KVX_Close(reused), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::thread caller([&] {
    const KvxFrameRequest frame{2, 0};
    uint8_t buffer[16384];
    while (!stop.load(std::memory_order_relaxed)) {
      uint32_t length = 0;
      const int32_t r =
          KVX_Read(reused, &frame, buffer, sizeof buffer, &length, nullptr, nullptr, 0);
      const int32_t w = KVX_Write(reused, &frame, buffer, 16, 0, 0, 2);
      // Open (a read-only file: the write fails) or closed.
      if ((r != 0 && r != KVX_ERR_NOT_OPEN) || w == 0) unexpected.fetch_add(1);
    }
  });
  for (int i = 0; i < 300; ++i) {
    const KVX_HANDLE h =
        KVX_Open(read_.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, nullptr);
    ASSERT_EQ(h, reused);
    ASSERT_EQ(KVX_Close(h), 0);
  }
  stop = true;
  caller.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
