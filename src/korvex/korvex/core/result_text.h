// result_text.h - a fixed text for every result code of korvex.h. Any thread.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// Never null; "unknown result code" for a code korvex.h does not name.
const char* ResultText(int32_t code);

}  // namespace kvx
