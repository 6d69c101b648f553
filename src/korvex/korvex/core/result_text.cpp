// result_text.cpp - the texts of the library's result codes, for hosts that
// print reasons (KVX_ErrorText). Needs no start; any thread.
#include "core/result_text.h"

namespace kvx {
namespace {

struct ResultTextEntry {
  int32_t code;
  const char* text;
};

// Every code of korvex.h, with what it means to a host.
constexpr ResultTextEntry kResultTexts[] = {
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

const char* ResultText(int32_t code) {
  for (const ResultTextEntry& r : kResultTexts)
    if (r.code == code) return r.text;
  return "unknown result code";
}

}  // namespace kvx
