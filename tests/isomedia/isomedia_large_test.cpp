// A file larger than 4 GiB (make test-large, not CI): a small ffmpeg file
// rebuilt with 64-bit chunk offsets (co64) and its media data behind a hole
// of more than 4 GiB, in an mdat with a 64-bit largesize and in one that runs
// to the end of the file (size 0). Every packet's position, size and bytes
// equal ffprobe's, through KVX_Read and a read ring. The hole is sparse: the
// file takes little disk space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "media_fixtures.h"

namespace {

using isotest::Get32;

constexpr uint64_t kHole = (uint64_t(9) << 29) + 12345;  // 4.5 GiB and an odd tail

bool IsContainer(const std::string& type) {
  return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

void Append32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
}

// The boxes of [start, end) again, with every stco turned into a co64 whose
// offsets are moved by delta.
std::vector<uint8_t> Rebuild(const std::vector<uint8_t>& b, uint64_t start, uint64_t end,
                             int64_t delta) {
  std::vector<uint8_t> out;
  for (uint64_t at = start; at + 8 <= end;) {
    const uint32_t size = Get32(b, at);
    const std::string type = isotest::TypeText(Get32(b, at + 4));
    if (IsContainer(type)) {
      std::vector<uint8_t> body = Rebuild(b, at + 8, at + size, delta);
      Append32(out, static_cast<uint32_t>(body.size() + 8));
      out.insert(out.end(), b.begin() + at + 4, b.begin() + at + 8);
      out.insert(out.end(), body.begin(), body.end());
    } else if (type == "stco") {
      const uint32_t count = Get32(b, at + 12);
      Append32(out, 16 + count * 8);
      out.insert(out.end(), {'c', 'o', '6', '4'});
      Append32(out, Get32(b, at + 8));  // version and flags
      Append32(out, count);
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t offset = Get32(b, at + 16 + 4 * i) + delta;
        Append32(out, static_cast<uint32_t>(offset >> 32));
        Append32(out, static_cast<uint32_t>(offset));
      }
    } else {
      out.insert(out.end(), b.begin() + at, b.begin() + at + size);
    }
    at += size;
  }
  return out;
}

// ftyp, the rebuilt moov, then an mdat whose payload starts after the hole.
void WriteLarge(const std::vector<uint8_t>& good, const std::string& file, bool sizeZero) {
  const std::vector<isotest::FoundBox> boxes = isotest::WalkBoxes(good);
  const isotest::FoundBox* ftyp = isotest::FindBox(boxes, "ftyp");
  const isotest::FoundBox* moov = isotest::FindBox(boxes, "moov");
  const isotest::FoundBox* mdat = isotest::FindBox(boxes, "mdat");
  ASSERT_TRUE(ftyp && moov && mdat);
  const uint64_t payload = mdat->offset + mdat->header, payloadSize = mdat->size - mdat->header;
  // Sizes do not depend on the offsets: build once to learn the moov size.
  const size_t moovSize = Rebuild(good, moov->offset, moov->offset + moov->size, 0).size();
  const uint64_t newPayload = ftyp->size + moovSize + 16 + kHole;
  std::vector<uint8_t> head(good.begin() + ftyp->offset, good.begin() + ftyp->offset + ftyp->size);
  std::vector<uint8_t> m = Rebuild(good, moov->offset, moov->offset + moov->size,
                                   static_cast<int64_t>(newPayload - payload));
  ASSERT_EQ(m.size(), moovSize);
  head.insert(head.end(), m.begin(), m.end());
  // mdat: size 1 and a 64-bit largesize, or size 0 (to the end of the file);
  // a free box pads the 16 bytes of the header either way.
  const uint64_t mdatSize = 16 + kHole + payloadSize;
  if (sizeZero) {
    Append32(head, 8);
    head.insert(head.end(), {'f', 'r', 'e', 'e'});
    Append32(head, 0);
    head.insert(head.end(), {'m', 'd', 'a', 't'});
  } else {
    Append32(head, 1);
    head.insert(head.end(), {'m', 'd', 'a', 't'});
    Append32(head, static_cast<uint32_t>(mdatSize >> 32));
    Append32(head, static_cast<uint32_t>(mdatSize));
  }
  ::unlink(file.c_str());
  // 64-bit offsets on the 32-bit build as well.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_LARGEFILE, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite64(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite64(fd, good.data() + payload, payloadSize, static_cast<off64_t>(newPayload)),
            static_cast<ssize_t>(payloadSize));
  ::close(fd);
}

class IsoMediaLarge : public ::testing::TestWithParam<bool> {};

TEST_P(IsoMediaLarge, PacketsAbove4GiBMatchFfprobe) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  const std::string small = dir.path("small.mp4"), large = dir.path("large.mp4");
  ASSERT_TRUE(isotest::MakeMedia(
      "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -preset ultrafast -pix_fmt "
      "yuv420p -g 10 -bf 0 -c:a aac -movflags +faststart",
      small));
  WriteLarge(isotest::ReadFile(small), large, GetParam());
  if (HasFatalFailure()) return;

  std::vector<isotest::ProbePacket> probe = isotest::ProbePackets(large, true);
  ASSERT_FALSE(probe.empty());
  isotest::IsoOpen iso(large);
  ASSERT_TRUE(iso.ok());
  std::vector<std::vector<isotest::ListedObject>> listed = iso.list();
  std::vector<std::vector<std::string>> ring = isotest::RingHashes(large, 4u << 20);
  std::vector<size_t> next(listed.size(), 0);
  size_t above = 0;
  for (const isotest::ProbePacket& p : probe) {
    ASSERT_LT(static_cast<size_t>(p.stream), listed.size());
    const size_t k = next[p.stream]++;
    ASSERT_LT(k, listed[p.stream].size());
    const isotest::ListedObject& o = listed[p.stream][k];
    EXPECT_EQ(static_cast<int64_t>(o.info.position), p.pos);
    EXPECT_EQ(o.info.size, p.size);
    EXPECT_EQ(o.sha256, p.sha256);
    EXPECT_EQ(ring[p.stream][k], p.sha256);
    EXPECT_EQ(o.info.decodeTime, p.dts);
    if (o.info.position > 0xFFFFFFFFull) ++above;
  }
  for (size_t s = 0; s < listed.size(); ++s) EXPECT_EQ(next[s], listed[s].size());
  EXPECT_EQ(above, probe.size()) << "every packet lies above 4 GiB";
}

INSTANTIATE_TEST_SUITE_P(Mdat, IsoMediaLarge, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "SizeZero" : "LargeSize";
                         });

}  // namespace
