// A recording larger than 4 GiB (make test-large, not CI): 4.5 GiB of
// 1 MiB pictures through a write ring into an mp4. The writer must give the
// media data a 64-bit largesize header and the chunks 64-bit offsets (co64);
// ffprobe then reads every packet, and the last one's bytes are the last
// picture's. The file is removed at the end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "isomedia/media_fixtures.h"
#include "recorder.h"
#include "sha256.h"

namespace {

constexpr uint32_t kPictureBytes = 1u << 20;
constexpr uint32_t kPictures = 4608;  // 4.5 GiB

// Picture k: its number in every 8 bytes, so that each one differs.
void MakePicture(uint32_t k, std::vector<uint8_t>& bytes) {
  bytes.resize(kPictureBytes);
  for (uint32_t i = 0; i < kPictureBytes; i += 8) {
    const uint64_t v = (uint64_t{k} << 32) | i;
    std::memcpy(&bytes[i], &v, 8);
  }
}

TEST(IsoWriteLarge, RecordingPast4GiBReadsBackWithCo64AndLargesize) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  const std::string file = dir.path("large.mp4");
  std::vector<isowrite::RecStream> streams(1);
  isowrite::RecStream& v = streams[0];
  v.info.handler = KVX_FOURCC('v', 'i', 'd', 'e');
  v.info.timescale = 25;
  v.info.width = 1920;
  v.info.height = 1080;
  v.entry = isowrite::VisualEntry("jpeg", 1920, 1080);
  v.generate = MakePicture;
  for (uint32_t k = 0; k < kPictures; ++k) {
    KvxIsoObjectInfo d{};
    d.decodeTime = d.presentationTime = k;
    d.duration = 1;
    d.flags = KVX_ISOMEDIA_OBJECT_SYNC;
    v.described.push_back(d);
  }
  isowrite::RecOptions o;
  o.frames = kPictures;
  o.ringSize = 64u << 20;
  isowrite::RecResult r = isowrite::Record(file, streams, o);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.lastError, 0);
  EXPECT_EQ(r.close, 0);

  // The largesize header where the free box was, and co64 in the moov.
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint8_t head[64];
  ASSERT_EQ(std::fread(head, 1, sizeof head, f), sizeof head);
  std::fclose(f);
  const uint32_t ftyp = isotest::Get32(std::vector<uint8_t>(head, head + 64), 0);
  EXPECT_EQ(std::string(head + ftyp + 4, head + ftyp + 8), "mdat");
  EXPECT_EQ(isotest::Get32(std::vector<uint8_t>(head, head + 64), ftyp), 1u);

  std::vector<isotest::ProbePacket> packets = isotest::ProbePackets(file, false);
  ASSERT_EQ(packets.size(), kPictures);
  const isotest::ProbePacket& last = packets.back();
  EXPECT_EQ(last.size, kPictureBytes);
  EXPECT_GT(static_cast<uint64_t>(last.pos), uint64_t{1} << 32);
  std::vector<uint8_t> want;
  MakePicture(kPictures - 1, want);
  EXPECT_EQ(last.sha256, kvxtool::Sha256Hex(want.data(), want.size()));
  EXPECT_EQ(last.pts, kPictures - 1);
  std::remove(file.c_str());
}

}  // namespace
