// log_capture.h - collects the messages the library and its plug-ins send
// through pellax, as they were formatted, while installed as pellax's sink.
// The sink may be called from any thread; the queries take the same lock.
// `lines` may be read or cleared directly only while nothing logs.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pellax.h"

namespace kvxtest {

struct LogMessage {
  int level;
  std::wstring text;
};

class LogCapture {
 public:
  // Keeps the messages of pellax module `module` (-1: of every module).
  explicit LogCapture(int module = 2) : module_(module) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Install() { Pellax_SetSink(&Sink, this); }
  void Uninstall() { Pellax_SetSink(nullptr, nullptr); }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.clear();
  }
  std::vector<LogMessage> Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines;
  }
  // The messages so far, which are then forgotten.
  std::vector<LogMessage> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines, {});
  }
  std::vector<std::wstring> Texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::wstring> out;
    for (const LogMessage& m : lines) out.push_back(m.text);
    return out;
  }
  // Messages whose text equals text exactly.
  int Count(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const LogMessage& m : lines) n += m.text == text ? 1 : 0;
    return n;
  }
  // Messages of this level whose text equals text exactly.
  int Count(int level, const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const LogMessage& m : lines) n += m.level == level && m.text == text ? 1 : 0;
    return n;
  }
  // Messages whose text contains part.
  int CountContaining(const std::wstring& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const LogMessage& m : lines) n += m.text.find(part) != std::wstring::npos ? 1 : 0;
    return n;
  }
  // Level of the first message equal to text, or -1.
  int LevelOf(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogMessage& m : lines)
      if (m.text == text) return m.level;
    return -1;
  }
  // Index of the first message equal to text, or -1.
  int IndexOf(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].text == text) return static_cast<int>(i);
    return -1;
  }

  std::vector<LogMessage> lines;  // in the order they were sent

 private:
  static void Sink(int module, int level, const wchar_t* text, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    if (self->module_ != -1 && module != self->module_) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines.push_back(LogMessage{level, text});
  }

  const int module_;
  std::mutex mutex_;
};

// A capture installed for its scope, whose take() hands over the messages
// so far as (level, text), each character of the text narrowed to a byte
// (the plug-ins' messages are ASCII but for the paths they name).
class ScopedMessages {
 public:
  explicit ScopedMessages(int module) : capture_(module) { capture_.Install(); }
  ~ScopedMessages() { capture_.Uninstall(); }
  ScopedMessages(const ScopedMessages&) = delete;
  ScopedMessages& operator=(const ScopedMessages&) = delete;

  std::vector<std::pair<int, std::string>> take() {
    std::vector<std::pair<int, std::string>> out;
    for (const LogMessage& m : capture_.Take()) {
      std::string text;
      for (wchar_t c : m.text) text += static_cast<char>(c);
      out.emplace_back(m.level, std::move(text));
    }
    return out;
  }

 private:
  LogCapture capture_;
};

}  // namespace kvxtest
