// boxes.h - bounded reading of ISO base media boxes held in memory, for the
// isomedia provider's parsers. Every read is checked against the bytes the
// box holds; a failure throws BadFile naming the box, which Open turns into
// its one message. Used by the thread that opens a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace isomedia {

// A four-character code, first character in the high byte.
constexpr uint32_t Fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// The four characters of a code, non-printable ones as '?'.
std::string FourccText(uint32_t code);

// Why a file is refused: the box (four characters, or a word such as "file")
// and what is wrong with it. Thrown by the parsers, caught by Open.
struct BadFile {
  std::string box;
  std::string why;
};

[[noreturn]] void Refuse(uint32_t box, const std::string& why);
[[noreturn]] void Refuse(const char* box, const std::string& why);

// Bytes [data, data + size) of one box body, read front to back. box names
// the box in failures.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size, uint32_t box) : data_(data), size_(size), box_(box) {}

  size_t remaining() const { return size_ - pos_; }
  size_t position() const { return pos_; }
  const uint8_t* here() const { return data_ + pos_; }
  uint32_t box() const { return box_; }

  uint8_t u8();
  uint16_t u16();
  uint32_t u24();
  uint32_t u32();
  uint64_t u64();
  void skip(size_t n);
  // Fails unless n more bytes are there.
  void need(size_t n, const char* what) const;
  // Version byte and 24 flag bits of a full box.
  void fullHeader(uint32_t* version, uint32_t* flags);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint32_t box_;
};

// One box inside a parent held in memory: its type and body.
struct Box {
  uint32_t type = 0;
  uint64_t offset = 0;      // of the header, from the parent body's start
  uint64_t headerSize = 0;  // 8, 16 (largesize) or more for uuid
  uint64_t size = 0;        // header and body
  const uint8_t* body = nullptr;
  size_t bodySize = 0;
};

// The box header at the parent's position: 32-bit size, 1 = a 64-bit
// largesize follows, 0 = the box runs to the end of its parent; uuid boxes
// carry 16 more bytes. Returns false at the parent's end; refuses a header
// cut short, a size below the header or past the parent. The parent cursor
// moves past the box.
bool NextBox(Cursor& parent, Box* box);

// The header of a box as stored in a file: the size field, the type and, for
// a size of 1, the largesize. Fills size (0 = to the end) and headerSize;
// false when fewer than 8 (or 16 for a largesize) bytes are given.
bool DecodeBoxHeader(const uint8_t* bytes, size_t available, uint32_t* type, uint64_t* size,
                     uint64_t* headerSize);

}  // namespace isomedia
