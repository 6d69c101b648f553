// log_capture.h - collects the library's messages through a pellax sink for
// the lifetime of the object, with module 2 shown up to the traces (level 7).
#pragma once

#include <string>
#include <vector>

#include "pellax.h"
#include "support/log_capture.h"

namespace regtest {

class LogCapture : public kvxtest::LogCapture {
 public:
  using Message = kvxtest::LogMessage;

  LogCapture() : kvxtest::LogCapture(kModule) {
    Pellax_SetLevel(kModule, 7);
    Install();
  }
  ~LogCapture() {
    Uninstall();
    Pellax_SetLevel(kModule, 1);
  }

  const std::vector<Message>& messages() const { return lines; }

 private:
  static constexpr int kModule = 2;
};

}  // namespace regtest
