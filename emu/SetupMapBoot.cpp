#include "emu/SetupMapBoot.h"

#include <cstdio>
#include <cstdlib>

#include "emu/ImageBoot.h"
#include "emu/Platform.h"
#include "setupmap/SetupFieldMap.h"

namespace emu {

EFI_STATUS SetupFieldMapEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  const std::string Path = SetupMapImageFromEnvironment();
  Platform* P = Platform::Current();
  if (Path.empty() || P == nullptr) return setupmap::SetupFieldMapEntry(ImageHandle, SystemTable);
  static LoadedImage Image;
  static ImageSlot Slot;
  std::string Error;
  const EFI_STATUS Status = BootDriverImage(*P, Path, &Image, &Slot, &Error, ImageHandle);
  if (!Error.empty()) std::fprintf(stderr, "SetupFieldMap image: %s\n", Error.c_str());
  return Status;
}

}  // namespace emu
