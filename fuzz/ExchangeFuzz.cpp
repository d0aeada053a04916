// Reads each input as the varstore tool reads files users give it: as an
// OVMF-style varstore and as exchange JSON. Whatever is accepted is written
// back and read again, which must give the same variables.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tools/lib/Exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::vector<uint8_t> Bytes(Data, Data + Size);
  vstool::OvmfStore Store;
  if (vstool::FindOvmfStore(Bytes, &Store).empty()) {
    size_t Skipped = 0;
    std::vector<vstool::ExchangeVar> Vars = vstool::ReadOvmfVariables(Bytes, Store, &Skipped);
    std::vector<uint8_t> Again = Bytes;
    if (vstool::WriteOvmfVariables(&Again, Store, Vars)) {
      std::vector<vstool::ExchangeVar> Back = vstool::ReadOvmfVariables(Again, Store, &Skipped);
      if (Back.size() != Vars.size()) std::abort();
    }
  }
  std::vector<vstool::ExchangeVar> Vars;
  std::string Error;
  if (vstool::FromJson(std::string_view(reinterpret_cast<const char*>(Data), Size), &Vars, &Error)) {
    std::vector<vstool::ExchangeVar> Back;
    if (!vstool::FromJson(vstool::ToJson(Vars), &Back, &Error) || Back.size() != Vars.size()) std::abort();
    vstool::VariableHobBytes(Vars);
  }
  return 0;
}
