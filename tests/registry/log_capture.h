// log_capture.h - collects the library's messages through a pellax sink for
// the lifetime of the object, with module 2 shown up to the traces (level 7).
#pragma once

#include <string>
#include <vector>

#include "pellax.h"

namespace regtest {

class LogCapture {
 public:
  struct Message {
    int level;
    std::wstring text;
  };

  LogCapture() {
    Pellax_SetLevel(kModule, 7);
    Pellax_SetSink(&LogCapture::Sink, this);
  }
  ~LogCapture() {
    Pellax_SetSink(nullptr, nullptr);
    Pellax_SetLevel(kModule, 1);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Message>& messages() const { return messages_; }
  void Clear() { messages_.clear(); }

  // How many messages of this level carry exactly this text.
  int Count(int level, const std::wstring& text) const {
    int n = 0;
    for (const Message& m : messages_)
      if (m.level == level && m.text == text) ++n;
    return n;
  }

 private:
  static constexpr int kModule = 2;

  static void Sink(int module, int level, const wchar_t* text, void* user) {
    if (module != kModule) return;
    static_cast<LogCapture*>(user)->messages_.push_back({level, text});
  }

  std::vector<Message> messages_;
};

}  // namespace regtest
