// zemaru.h - locks and lists shared by the library and its host process.
//
// CCritSec is a re-entrant lock; CLock holds one for its scope; CList is a
// growable list of fixed-size entries. A CList is not thread-safe: its owner
// guards it.
#pragma once

#include <cstddef>
#include <cstdint>

#define ZEMARU_EXPORT __attribute__((visibility("default")))

class ZEMARU_EXPORT CCritSec {
 public:
  CCritSec();
  ~CCritSec();
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;

  // May be taken again by the thread that holds it; each Lock needs an Unlock.
  void Lock();
  void Unlock();
  // True when the calling thread holds the lock.
  bool IsHeldByCurrentThread() const;

 private:
  alignas(8) unsigned char storage_[64];  // the system mutex and owner bookkeeping
};

// Takes the lock on construction and gives it back on destruction. name,
// line and file serve diagnostics only.
class ZEMARU_EXPORT CLock {
 public:
  CLock(CCritSec& lock, const char* name, int line, const char* file);
  ~CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

 private:
  CCritSec& lock_;
};

// A list of entries of entrySize bytes, copied in and out by value.
class ZEMARU_EXPORT CList {
 public:
  static constexpr uint32_t kInvalidIndex = 0xFFFFFFFFu;

  // growBy: how many entries the storage grows by when it is full.
  CList(uint32_t entrySize, uint32_t growBy);
  ~CList();
  CList(const CList&) = delete;
  CList& operator=(const CList&) = delete;

  // Copies entrySize bytes from entry to the end; the new index, or
  // kInvalidIndex when no memory is left.
  uint32_t AppendEntry(const void* entry);
  // Address of entry index, valid until the list changes; null when out of
  // range.
  void* GetEntry(uint32_t index);
  // Removes entry index; later entries move down by one. False when out of
  // range.
  bool DelEntry(uint32_t index);
  uint32_t GetNrOfEntries() const;

 private:
  uint32_t entrySize_;
  uint32_t growBy_;
  uint32_t count_;     // entries in use
  uint32_t capacity_;  // entries allocated; count_ <= capacity_
  unsigned char* data_;
};
