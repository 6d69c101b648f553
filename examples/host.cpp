// host.cpp - a C++ host: reads every object of a kxf file through a read ring
// with korvex.hpp and checks each against the CRC-32 kept in its user word
// (as `kvx gen` writes them). Prints objects and bytes per stream; exits 1 on
// a mismatch or a failure, naming it.
#include <clocale>
#include <cstdio>
#include <exception>
#include <korvex.hpp>

namespace {

// The CRC-32 of zlib (reflected polynomial 0xEDB88320), continued over data.
uint32_t Crc32(uint32_t crc, std::span<const uint8_t> data) {
  crc = ~crc;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.kxf\n", argv[0]);
    return 2;
  }
  std::setlocale(LC_CTYPE, "");
  try {
    korvex::Library library;
    korvex::ReadRing ring(korvex::Widen(argv[1]), 64u << 20);
    const uint32_t frames = ring.info().word0;  // kxf: FormatInfo word 0 is the frame count

    uint64_t objects[KVX_MAX_STREAMS] = {};
    uint64_t bytes[KVX_MAX_STREAMS] = {};
    const KvxFrameRequest request = {0, 0};
    ring.Read(&request, frames);
    korvex::Buffer b;
    while (ring.Next(b)) {
      const uint32_t crc = Crc32(Crc32(0, b.first), b.second);
      if (crc != b.desc.user) {
        std::fprintf(stderr, "%s: stream %u, object %llu: CRC-32 %08x, expected %08x\n", argv[1],
                     b.stream, static_cast<unsigned long long>(objects[b.stream]), crc,
                     b.desc.user);
        return 1;
      }
      ++objects[b.stream];
      bytes[b.stream] += b.size();
    }
    std::printf("library %u.%u.%u, %u frames\n", korvex::Library::Version() >> 16,
                (korvex::Library::Version() >> 8) & 0xFF, korvex::Library::Version() & 0xFF,
                frames);
    for (uint32_t s = 0; s < ring.info().streamCount; ++s)
      std::printf("stream %u: %llu objects, %llu bytes, CRC-32 checked\n", s,
                  static_cast<unsigned long long>(objects[s]),
                  static_cast<unsigned long long>(bytes[s]));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 1;
  }
}
