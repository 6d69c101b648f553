// recorder.cpp - the tests' recording host (see recorder.h).
#include "recorder.h"

#include <gtest/gtest.h>
#include <korvex_event.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

namespace isowrite {

namespace {

// Widens byte by byte without decoding any encoding, so a path should be plain ASCII.
std::wstring WidenPath(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Appends the low 16 bits of v, high byte first. Higher bits are dropped by the casts, which lets
// Put32 pass its whole value for the low half.
void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v);
}
// Stores the total size, big-endian, over the first four bytes, so a builder must start with a
// four-byte placeholder and call this last. An 86-byte entry gets 00 00 00 56.
void Finish(std::vector<uint8_t>& b) {
  const uint32_t n = static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
}

// The producer side of a write ring: places objects one after another in
// ring memory and queues them, waiting for the worker to release space.
class Producer {
 public:
  Producer(const RingInfo& info, const ComProvider* com, uint32_t streams)
      : info_(info), com_(com), streams_(streams), base_(streams, 0) {
    for (uint32_t s = 0; s < streams; ++s) {
      // The baseline is read after the reset, because sequence numbers are later compared with the
      // stream's released count and need not start at zero.
      info_.reset(info_.comInstance[s]);
      KvxQueueComStreamInfo si{};
      com_->GetStreamInfo(info_.comInstance[s], &si);
      base_[s] = si.released;
    }
    info_.setRingPosition(info_.comInstance[0], 0);
  }

  // Blocks until the object fits, copies it into the ring and queues its descriptor. Null data
  // queues a zero-length buffer. The bytes are copied, so the caller may reuse its vector at once.
  void put(uint32_t stream, const std::vector<uint8_t>* data, uint32_t tag, uint32_t user) {
    const uint32_t length = data ? static_cast<uint32_t>(data->size()) : 0;
    const uint32_t size = info_.ringSize;
    // An object as large as the ring could never satisfy the wait below, even with the ring empty.
    ASSERT_LT(length, size);
    while (held() + length >= size) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    uint8_t* ring = static_cast<uint8_t*>(info_.ringAddress);
    uint32_t first = length;
    // An object may wrap past the end. With size 100, head 90 and length 30, 10 bytes go to the
    // end and 20 to the start, and the head becomes 20. The descriptor still gives offset 90 and
    // length 30.
    if (head_ + uint64_t{length} > size) first = size - head_;
    if (length) {
      std::memcpy(ring + head_, data->data(), first);
      std::memcpy(ring, data->data() + first, length - first);
    }
    BufferDesc d{head_, length, tag, user};
    regions_.push_back({stream, base_[stream]++, head_});
    head_ = static_cast<uint32_t>((head_ + uint64_t{length}) % size);
    // Any non-zero result is taken as a full queue and retried, without a time limit.
    while (info_.addBuffer(info_.comInstance[stream], &d) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  struct Region {
    uint32_t stream, seq, offset;
  };
  // Ring bytes from the oldest region not yet released to the head.
  uint32_t held() {
    // Space comes back only in the order it was filled: a released region behind an unreleased one
    // still counts as held.
    while (!regions_.empty()) {
      KvxQueueComStreamInfo si{};
      com_->GetStreamInfo(info_.comInstance[regions_.front().stream], &si);
      // A region is free once the released count has passed its seq: with seq 5, a count of 5
      // keeps it and 6 frees it. The signed difference stays right when the counters wrap.
      if (static_cast<int32_t>(si.released - regions_.front().seq) <= 0) break;
      regions_.pop_front();
    }
    if (regions_.empty()) return 0;
    // Head equal to the oldest offset reads as zero here, so put keeps held bytes strictly below
    // the ring size; a full ring would look empty.
    return (head_ + info_.ringSize - regions_.front().offset) % info_.ringSize;
  }

  RingInfo info_;
  const ComProvider* com_;
  uint32_t streams_;
  // Per stream, the sequence number its next buffer will get.
  std::vector<uint32_t> base_;
  std::deque<Region> regions_;
  uint32_t head_ = 0;
};

}  // namespace

RecResult Record(const std::string& path, const std::vector<RecStream>& streams,
                 const RecOptions& o) {
  RecResult result;
  const uint32_t n = static_cast<uint32_t>(streams.size());
  std::wstring wide = WidenPath(path);
  RingInfo info{};
  RingOptions options{o.formatOption | KVX_ISOMEDIA_OPTION_WRITE_STREAMS(n), 0, 0, 0};
  KVX_HANDLE h =
      o.mode == RecMode::kRing
          ? KVX_OpenRing(wide.c_str(), KVX_WR, o.ringSize, KVX_ID_ISOMEDIA, KVX_ID_POSIXIO,
                         KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options)
          : KVX_Open(wide.c_str(), KVX_WR, KVX_ID_ISOMEDIA, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                     KVX_ID_QUEUECOM, &info, &options);
  // Adds no test failure; the caller sees opened still false.
  if (h == 0) return result;
  result.opened = true;
  ProviderSet set{};
  KVX_GetProvider(KVX_ID_ISOMEDIA, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  KVX_INST inst = KVX_IsoMediaFind(set.format)(info.word1);
  EXPECT_NE(inst, 0u);
  for (uint32_t s = 0; s < n; ++s) {
    const RecStream& st = streams[s];
    result.addStream.push_back(KVX_IsoMediaAddStream(set.format)(
        inst, s, &st.info, st.entry.data(), static_cast<uint32_t>(st.entry.size())));
    // The result is kept rather than expected to be zero, so a test can provoke a refusal and
    // check it.
    if (result.addStream.back() != 0) continue;  // a refused stream takes no objects
    for (uint32_t k = 0; k < st.described.size(); ++k) {
      bool skip = false;
      for (const auto& u : o.undescribed) skip = skip || (u.first == s && u.second == k);
      if (!skip) {
        EXPECT_EQ(KVX_IsoMediaSetObject(set.format)(inst, s, k, &st.described[k]), 0);
      }
    }
  }
  if (o.mode == RecMode::kRing) {
    EXPECT_EQ(info.streamCount, n);
    Producer producer(info, set.com, n);
    std::vector<uint8_t> made;
    KVX_EVENT done = kvx_event_create();
    KvxFrameRequest request{0, 0};
    // Started before anything is queued, since put waits for releases and a recording larger than
    // the ring would otherwise stall.
    EXPECT_EQ(KVX_WriteRing(h, &request, o.frames, done), 0);
    for (uint32_t f = 0; f < o.frames; ++f) {
      // The last stream first (the worker gathers from stream 0 on).
      for (uint32_t s = n; s-- > 0;) {
        const RecStream& st = streams[s];
        if (st.generate) {
          // The vector is reused and not cleared between calls, so generate must set its whole
          // contents.
          st.generate(f, made);
          producer.put(s, &made, f, f);
          continue;
        }
        const bool has = f < st.objects.size();
        producer.put(s, has ? &st.objects[f] : nullptr, f, f);
      }
      if (o.afterFrame) o.afterFrame(f);
      if (o.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    }
    // The 30 seconds count from the last queued object, not from the start of the recording.
    EXPECT_EQ(kvx_event_wait(done, 30000), 1);
    result.lastError = KVX_GetRingLastError(h);
    kvx_event_close(done);
  } else {
    for (uint32_t f = 0; f < o.frames; ++f) {
      KvxFrameRequest request{f, 0};
      for (uint32_t s = 0; s < n; ++s) {
        // A stream that has run out is skipped, whereas ring mode queues an empty buffer. Streams
        // with only generate write nothing here.
        if (f >= streams[s].objects.size()) continue;
        const std::vector<uint8_t>& b = streams[s].objects[f];
        const int32_t w = KVX_Write(h, &request, b.data(), static_cast<uint32_t>(b.size()), f,
                                    static_cast<int32_t>(s), f);
        // Refusals are counted and the loop goes on, so one run shows both how many writes failed
        // and where they began.
        if (w != 0) ++result.refusedWrites;
        if (w != 0 && result.firstRefusedFrame < 0) result.firstRefusedFrame = static_cast<int>(f);
      }
      // Uses index n, one past the streams already added, and borrows stream 0's description, so
      // at least one stream is needed.
      if (f == 0 && o.tryLateStream)
        result.lateAddStream =
            KVX_IsoMediaAddStream(set.format)(inst, n, &streams[0].info, streams[0].entry.data(),
                                              static_cast<uint32_t>(streams[0].entry.size()));
      if (o.afterFrame) o.afterFrame(f);
      if (o.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(o.delayMs));
    }
  }
  result.close = KVX_Close(h);
  return result;
}

// Builds an 86-byte big-endian entry. Exactly four characters of codec are read, so it must have
// at least that many.
std::vector<uint8_t> VisualEntry(const char* codec, uint16_t width, uint16_t height) {
  std::vector<uint8_t> b(4, 0);
  b.insert(b.end(), codec, codec + 4);
  b.insert(b.end(), 6, 0);
  Put16(b, 1);  // data reference index
  b.insert(b.end(), 16, 0);
  Put16(b, width);
  Put16(b, height);
  Put32(b, 0x00480000);  // 72 dpi
  Put32(b, 0x00480000);
  Put32(b, 0);
  Put16(b, 1);  // frames per sample
  b.insert(b.end(), 32, 0);
  Put16(b, 0x18);
  Put16(b, 0xFFFF);
  Finish(b);
  return b;
}

std::vector<uint8_t> SoundEntry(const char* codec, uint16_t channels, uint32_t rate) {
  std::vector<uint8_t> b(4, 0);
  b.insert(b.end(), codec, codec + 4);
  b.insert(b.end(), 6, 0);
  Put16(b, 1);
  Put16(b, 0);  // version
  Put16(b, 0);
  Put32(b, 0);
  Put16(b, channels);
  Put16(b, 16);
  Put16(b, 0);
  Put16(b, 0);
  // The rate is 16.16 fixed point: 48000 becomes 0xBB800000. Rates from 65536 up do not fit.
  Put32(b, rate << 16);
  Finish(b);
  return b;
}

}  // namespace isowrite
