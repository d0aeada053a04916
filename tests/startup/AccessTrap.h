// Counts the accesses a handler makes to the caller's buffer. The buffer's
// pages are made inaccessible; each instruction that touches them faults,
// is let through alone (the pages opened, one instruction single-stepped)
// and the pages are closed again. At the N-th access an action runs first,
// as a caller on another processor changing its memory at that moment, and
// the pages stay open from there.
// x86-64 Linux; one trap at a time; faults elsewhere go to the handler that
// was installed before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace startup {

class AccessTrap {
 public:
  // Base and Size page-aligned.
  AccessTrap(void* Base, size_t Size);
  ~AccessTrap();
  AccessTrap(const AccessTrap&) = delete;
  AccessTrap& operator=(const AccessTrap&) = delete;

  // Closes the pages; accesses count from here.
  void Arm();
  // Opens them for good.
  void Disarm();
  // Runs F with the pages open (the caller's own writes are no accesses).
  void Open(const std::function<void()>& F);

  uint64_t Accesses() const { return Accesses_; }
  // Reads before the first write (the handler taking its inputs).
  uint64_t ReadsBeforeWrite() const { return ReadsBeforeWrite_; }
  uint64_t At = 0;              // 1-based access before which Action runs; 0: none
  std::function<void()> Action;

 private:
  static void OnFault(int Signal, void* Info, void* Context);
  static void OnStep(int Signal, void* Info, void* Context);
  void Protect(bool Closed);

  uint8_t* Base_;
  size_t Size_;
  bool Armed_ = false, Stepping_ = false;
  uint64_t Accesses_ = 0, ReadsBeforeWrite_ = 0;
  bool Written_ = false;
  alignas(16) unsigned char SavedSegv_[256];
  alignas(16) unsigned char SavedTrap_[256];
};

}  // namespace startup
