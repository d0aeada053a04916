// Running a loaded driver image as an SMM core would: calls into the image
// (entry point, SMI handlers, notifications, protocol functions) run on an
// 8 KiB SMM stack taken from SMRAM with an inaccessible guard page below it,
// and calls out of the image into the platform's functions go through gates.
//
// A gate is a small stub the image calls in place of a platform function. It
// switches back to the host stack the call into the image came from (host
// code, and whatever it links, is no part of the driver's stack budget), and
// once ready-to-lock has come it counts calls from image code into functions
// that live outside SMRAM (boot services, runtime services, DXE services,
// boot-time protocols). Called from host code a gate only jumps on.
//
// The SMM stack is painted before each outermost call into the image and the
// deepest byte the image wrote is its high-water mark.
//
// One image runs at a time, in one thread, like the emulated machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "emu/PeLoader.h"
#include "emu/SmramArena.h"

namespace emu {

constexpr size_t kSmmStackSize = 8192;

// One loaded image and its SMM stack (lives as long as the SMRAM it is in).
struct ImageSlot {
  uint64_t ImageBase = 0;
  uint64_t ImageSize = 0;
  uint64_t StackLow = 0;  // lowest usable byte; the guard page is below it
  uint64_t StackTop = 0;  // first byte above the 8 KiB
  bool Locked = false;
};

class ImageRuntime {
 public:
  // Takes the SMM stack (with its guard page) from Smram for the image at
  // [ImageBase, ImageBase + ImageSize) and selects the slot.
  static EFI_STATUS Attach(SmramArena& Smram, uint64_t ImageBase, uint64_t ImageSize, ImageSlot* Slot);
  // The slot calls are switched for; null: none, every call is direct.
  static void Select(ImageSlot* Slot);
  static bool Attached();
  static bool InImage(const void* Function);

  // Calls Function(Args...), a function inside the attached image, with the
  // EFIAPI convention on the SMM stack (anything else aborts: CallDriver
  // picks the direct call for other functions, with their own types).
  static uint64_t Call(const void* Function, const char* What, uint64_t A0 = 0, uint64_t A1 = 0, uint64_t A2 = 0,
                       uint64_t A3 = 0, uint64_t A4 = 0, uint64_t A5 = 0);

  // Replaces every word of [Table, Table + Size) that points at host code by a
  // gate for it. OutsideSmram: the functions are not SMM code.
  static void GateTable(void* Table, size_t Size, bool OutsideSmram, const char* Name);
  // The gate for one function (Function when it is not host code).
  static void* Gate(void* Function, bool OutsideSmram, const std::string& Name);

  // The function a gate stands for (Function itself when it is no gate).
  static void* Target(void* Function);

  // Ready-to-lock: from now calls from the image into outside functions count.
  static void SetLocked(bool Locked);
  // "Name" of every outside function the image called after the lock, with
  // the number of calls.
  static std::vector<std::pair<std::string, uint64_t>> LockViolations();
  static void ClearLockViolations();

  // Deepest SMM stack use seen since the process started (or the last reset),
  // and what call reached it.
  static size_t HighWater();
  static const std::string& HighWaterCall();
  static void ResetHighWater();
  // Report line for the test log.
  static std::string HighWaterReport();
};

template <class T>
uint64_t AsWord(T Value) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(Value);
  } else {
    return static_cast<uint64_t>(Value);
  }
}

// Calls a driver function the platform holds: through the SMM stack when it
// is image code, directly (with its own type) otherwise.
template <class R, class... A>
R CallDriver(R(EFIAPI* Function)(A...), const char* What, std::type_identity_t<A>... Args) {
  const void* F = reinterpret_cast<const void*>(Function);
  if (!ImageRuntime::InImage(F)) return Function(Args...);
  const uint64_t Result = ImageRuntime::Call(F, What, AsWord(Args)...);
  if constexpr (!std::is_void_v<R>) return static_cast<R>(Result);
}

class Platform;
// Gates the tables and protocols every platform hands a driver image: boot,
// runtime and DXE services, the SMM base and access protocols (outside SMRAM),
// the SMM system table, status code, buffer check and flash protocols.
void GatePlatform(Platform& P);

// Loads the image at Path into P's SMRAM, gives it the SMM stack (Slot) and
// calls its entry point with a new image handle and the system table.
// *Error says why a load failed.
EFI_STATUS BootDriverImage(Platform& P, const std::string& Path, LoadedImage* Image, ImageSlot* Slot,
                           std::string* Error, EFI_HANDLE Handle);

// A table entry as the platform set it: host code comparing entries with its
// own functions looks through the gate an image boot put there.
template <class F>
F Ungated(F Function) {
  return reinterpret_cast<F>(ImageRuntime::Target(reinterpret_cast<void*>(Function)));
}

// A driver image file: a PE32+ image, or a firmware file (FFS) holding one in
// a PE32 section. Returns the PE32+ bytes or false with *Error.
struct DriverImageFile;
bool DriverImageBytes(const std::vector<uint8_t>& File, DriverImageFile* Image, std::string* Error);

struct DriverImageFile {
  std::vector<uint8_t> Pe;
  bool HasDepex = false;  // from a firmware file with a dependency section
  std::vector<uint8_t> Depex;
};

// Reads (once per path and process) and extracts a driver image file.
const DriverImageFile* CachedDriverImage(const std::string& Path, std::string* Error);

// The image path the tests ask for through VARSTORE_DRIVER_IMAGE (empty: none).
std::string DriverImageFromEnvironment();
// Same for SetupFieldMap, through VARSTORE_SETUPMAP_IMAGE.
std::string SetupMapImageFromEnvironment();

}  // namespace emu
