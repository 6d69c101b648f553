// layout_test.cpp - the records that cross the library boundary: every
// documented size and offset on the 32-bit build, the field order and the
// fixed widths on 64-bit builds, and the same layout seen from C11.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

#include "foundation/layout_fields.h"
#include "korvex.h"
#include "platform/platform.h"

extern "C" {
extern const size_t kvx_c_field_offsets[];
extern const size_t kvx_c_field_widths[];
extern const size_t kvx_c_record_sizes[];
extern const uint32_t kvx_c_constants[];
int kvx_c_event_round_trip(void);
int kvx_c_event_set(KVX_EVENT event);
KVX_EVENT kvx_c_event_create(void);
}

namespace {

struct FieldCase {
  const char* record;
  const char* field;
  size_t offset;
  size_t width;
  size_t offset32;
  size_t count;
  size_t width32;
  bool widens;
};

struct RecordCase {
  const char* record;
  size_t size;
  size_t size32;
};

#define KVX_CXX_FIELD(rec, fld, offset32, count, width32, widens) \
  {#rec, #fld, offsetof(rec, fld), sizeof(rec::fld), offset32, count, width32, widens != 0},
#define KVX_CXX_RECORD(rec, size32) {#rec, sizeof(rec), size32},

const FieldCase kFields[] = {KVX_LAYOUT_FIELDS(KVX_CXX_FIELD)};
const RecordCase kRecords[] = {KVX_LAYOUT_RECORDS(KVX_CXX_RECORD)};
constexpr bool k32Bit = sizeof(void*) == 4;

// The width a field must have on this build.
size_t ExpectedWidth(const FieldCase& f) {
  return f.count * (f.widens ? sizeof(void*) : f.width32);
}

size_t RecordSize(const char* record) {
  for (const RecordCase& r : kRecords)
    if (std::string(r.record) == record) return r.size;
  return 0;
}

TEST(Layout, FieldWidthsOnThisBuild) {
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(std::string(f.record) + "." + f.field);
    EXPECT_EQ(f.width, ExpectedWidth(f));
  }
}

TEST(Layout, DocumentedOffsetsAndSizesOn32Bit) {
  if (!k32Bit) GTEST_SKIP() << "offsets and sizes are fixed on the 32-bit build";
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(std::string(f.record) + "." + f.field);
    EXPECT_EQ(f.offset, f.offset32);
  }
  for (const RecordCase& r : kRecords) {
    SCOPED_TRACE(r.record);
    EXPECT_EQ(r.size, r.size32);
  }
}

// Each record's fields follow one another in the documented order, without
// overlap, and the last of them ends inside the record; on 32-bit the
// documented fields cover the record completely.
TEST(Layout, FieldOrderAndCoverage) {
  const FieldCase* previous = nullptr;
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE(std::string(f.record) + "." + f.field);
    bool sameRecord = previous != nullptr && std::string(previous->record) == f.record;
    if (sameRecord) {
      EXPECT_GE(f.offset, previous->offset + previous->width);
      if (k32Bit) {
        EXPECT_EQ(f.offset, previous->offset + previous->width) << "gap before field";
      }
    } else {
      EXPECT_EQ(f.offset, 0u) << "first field of a record";
    }
    EXPECT_LE(f.offset + f.width, RecordSize(f.record));
    const FieldCase* next = &f + 1;
    bool last = next == std::end(kFields) || std::string(next->record) != f.record;
    if (last && k32Bit) {
      EXPECT_EQ(f.offset + f.width, RecordSize(f.record)) << "tail not covered";
    }
    previous = &f;
  }
}

TEST(Layout, ProviderNameHoldsSixtyBytes) {
  EXPECT_EQ(sizeof(IoProvider::name), 60u);
  EXPECT_EQ(KVX_PROVIDER_NAME_CHARS * sizeof(wchar_t), 60u);
}

TEST(Layout, CompiledAsC11TheRecordsAreTheSame) {
  for (size_t i = 0; i < std::size(kFields); ++i) {
    SCOPED_TRACE(std::string(kFields[i].record) + "." + kFields[i].field);
    EXPECT_EQ(kvx_c_field_offsets[i], kFields[i].offset);
    EXPECT_EQ(kvx_c_field_widths[i], kFields[i].width);
  }
  for (size_t i = 0; i < std::size(kRecords); ++i) {
    SCOPED_TRACE(kRecords[i].record);
    EXPECT_EQ(kvx_c_record_sizes[i], kRecords[i].size);
  }
  EXPECT_EQ(kvx_c_constants[0], 0x0001u);
  EXPECT_EQ(kvx_c_constants[1], 0x0002u);
  EXPECT_EQ(kvx_c_constants[2], 0x8000u);
  EXPECT_EQ(kvx_c_constants[3], 0xFFFEFFFEu);
  EXPECT_EQ(kvx_c_constants[4], 4u);
  EXPECT_EQ(kvx_c_constants[5], 3u);
  EXPECT_EQ(kvx_c_constants[6], 2u);
}

TEST(Layout, HostEventHelpersFromC) { EXPECT_EQ(kvx_c_event_round_trip(), 0); }

// An event the library creates is signalled by a provider's C helper and
// seen by the library's wait, which is how asynchronous reads complete.
TEST(Layout, HostHelperSignalsALibraryEvent) {
  platform::Event event = platform::EventCreate(false);
  ASSERT_NE(event, 0);
  EXPECT_EQ(platform::EventWait(event, 0), platform::kWaitTimeout);
  EXPECT_EQ(kvx_c_event_set(event), 0);
  EXPECT_EQ(platform::EventWait(event, platform::kInfinite), 0);
  platform::EventClose(event);
}

// With descriptor 0 free, neither the library's nor the host's event is
// descriptor 0 (which means "no event"), and neither leaks into programs the
// process starts.
TEST(Layout, EventsAreNeverDescriptorZero) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(0);
    platform::Event library = platform::EventCreate(false);
    if (library <= 0 || !(fcntl(static_cast<int>(library), F_GETFD) & FD_CLOEXEC)) _exit(1);
    platform::EventClose(library);
    KVX_EVENT host = kvx_c_event_create();
    if (host <= 0 || !(fcntl(static_cast<int>(host), F_GETFD) & FD_CLOEXEC)) _exit(2);
    if (!platform::EventSet(host) || platform::EventWait(host, 0) != 0) _exit(3);
    _exit(fcntl(0, F_GETFD) == -1 ? 0 : 4);  // 0 is still free
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
