// boxes.cpp - the bounded box cursor of the isomedia provider (see boxes.h).
#include "boxes.h"

namespace isomedia {

namespace {

constexpr uint32_t kUuid = Fourcc("uuid");
// The extended type of a uuid box, which NextBox counts as header so that the body starts behind
// it.
constexpr uint64_t kUuidBytes = 16;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// Starts from four question marks and overwrites the printable bytes, so the text has four
// characters for any code: 0x6D6F6F00 gives "moo?".
std::string FourccText(uint32_t code) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
    if (c >= 0x20 && c < 0x7F) s[i] = c;
  }
  return s;
}

void Refuse(uint32_t box, const std::string& why) { throw BadFile{FourccText(box), why}; }
void Refuse(const char* box, const std::string& why) { throw BadFile{box, why}; }

void Cursor::need(size_t n, const char* what) const {
  // Compares with what is left instead of adding n to the position, so a huge n cannot wrap around
  // and pass.
  if (remaining() < n) Refuse(box_, std::string("ends inside ") + what);
}

uint8_t Cursor::u8() {
  need(1, "a field");
  return data_[pos_++];
}

uint16_t Cursor::u16() {
  need(2, "a field");
  uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

uint32_t Cursor::u24() {
  need(3, "a field");
  uint32_t v = (uint32_t(data_[pos_]) << 16) | (uint32_t(data_[pos_ + 1]) << 8) | data_[pos_ + 2];
  pos_ += 3;
  return v;
}

uint32_t Cursor::u32() {
  need(4, "a field");
  uint32_t v = Be32(data_ + pos_);
  pos_ += 4;
  return v;
}

uint64_t Cursor::u64() {
  // The high half needs its own statement: the operands of | have no fixed order of evaluation,
  // and each u32 moves the cursor.
  uint64_t hi = u32();
  return (hi << 32) | u32();
}

void Cursor::skip(size_t n) {
  need(n, "a field");
  pos_ += n;
}

void Cursor::fullHeader(uint32_t* version, uint32_t* flags) {
  need(4, "its version and flags");
  *version = u8();
  *flags = u24();
}

bool DecodeBoxHeader(const uint8_t* bytes, size_t available, uint32_t* type, uint64_t* size,
                     uint64_t* headerSize) {
  if (available < 8) return false;
  uint32_t size32 = Be32(bytes);
  *type = Be32(bytes + 4);
  *headerSize = 8;
  *size = size32;
  // With a size field of 1, the words 1 and 16 after the type give 2^32 + 16. When those bytes are
  // missing, the outputs are already written, so they count only if the result is true.
  if (size32 == 1) {
    if (available < 16) return false;
    *size = (uint64_t(Be32(bytes + 8)) << 32) | Be32(bytes + 12);
    *headerSize = 16;
  }
  return true;
}

bool NextBox(Cursor& parent, Box* box) {
  if (parent.remaining() == 0) return false;
  const uint64_t start = parent.position();
  const uint64_t left = parent.remaining();
  uint32_t type = 0;
  uint64_t size = 0, header = 0;
  if (!DecodeBoxHeader(parent.here(), parent.remaining(), &type, &size, &header))
    Refuse(parent.box(), "ends inside the header of a child box");
  if (size == 0) size = left;  // runs to the end of its parent
  if (type == kUuid) header += kUuidBytes;
  // Both checks come before the subtraction below: size - header cannot wrap, and the body stays
  // inside the parent. A uuid box of 24 bytes passes with an empty body.
  if (size < header) Refuse(type, "size smaller than its header");
  if (size > left) Refuse(type, "size past the end of its parent");
  box->type = type;
  box->offset = start;
  box->headerSize = header;
  box->size = size;
  // Taken before the skip, while here() still points at this box's header.
  box->body = parent.here() + header;
  box->bodySize = static_cast<size_t>(size - header);
  parent.skip(static_cast<size_t>(size));
  return true;
}

}  // namespace isomedia
