// Feeds each input to the driver-image reader (PE32+ image or firmware file)
// and, when it is taken, to the loader: an exactly sized copy so that any read
// past the input shows, one SMRAM arena for the whole run. A loaded image must
// lie inside SMRAM with its entry point inside it, and unloading it must give
// every page back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu/ImageBoot.h"
#include "emu/PeLoader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static emu::SmramArena* Smram = new emu::SmramArena(32u << 20, false);
  const std::vector<uint8_t> Input(Data, Data + Size);
  emu::DriverImageFile File;
  std::string Error;
  if (!emu::DriverImageBytes(Input, &File, &Error)) return 0;
  emu::LoadedImage Image;
  if (!EFI_ERROR(emu::LoadPeImage(*Smram, File.Pe.data(), File.Pe.size(), &Image, &Error))) {
    const uint64_t Length = Image.Pages * 4096;
    if (!Smram->ContainsRange(Image.Base, Length)) std::abort();
    if (Image.EntryPoint < Image.Base || Image.EntryPoint - Image.Base >= Length) std::abort();
    emu::UnloadPeImage(*Smram, &Image);
  } else if (Error.empty()) {
    std::abort();  // a refusal always says why
  }
  if (Smram->PagesInUse() != 0) std::abort();
  return 0;
}
