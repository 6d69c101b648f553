// version.cpp - the library's version and the texts of its result codes, for
// hosts that print reasons. Both calls need no start and may be made from any
// thread.
#include <cstdint>

#include "korvex.h"

namespace kvx {
namespace {

struct ResultText {
  int32_t code;
  const char* text;
};

// Every code of korvex.h, with what it means to a host.
constexpr ResultText kResultTexts[] = {
    {KVX_OK, "success"},
    {KVX_ERR_FAILED,
     "the operation failed (wrong handle kind, provider error, no memory, or an "
     "operation the provider does not offer)"},
    {KVX_ERR_RANGE, "a handle or number out of range, or a null record or output pointer"},
    {KVX_ERR_NOT_OPEN, "the handle or its file instance is not open"},
    {KVX_ERR_BUFFER_SMALL, "the buffer is too small; the length holds the size needed"},
    {KVX_ERR_READ, "the IO provider's read failed"},
    {KVX_ERR_QUEUE_FULL, "the request queue of the multi-file ring is full"},
    {KVX_ERR_NO_MEMORY, "no memory for a request copy or buffer"},
    {KVX_ERR_WRITE, "the IO provider's write failed"},
    {KVX_ERR_MOI_OPEN, "a file of the multi-file ring failed to open"},
    {KVX_ERR_EOF, "read at or past the end of the file"},
    {KVX_ERR_NO_IO_PROVIDER, "the IO provider was not found"},
    {KVX_ERR_NOT_AVAILABLE, "the frame is not available yet"},
};

}  // namespace
}  // namespace kvx

extern "C" {

KVX_EXPORT uint32_t KVX_GetVersion(void) { return KVX_VERSION_NUMBER; }

KVX_EXPORT const char* KVX_ErrorText(int32_t code) {
  for (const kvx::ResultText& r : kvx::kResultTexts)
    if (r.code == code) return r.text;
  return "unknown result code";
}

}  // extern "C"
