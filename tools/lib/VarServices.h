// The variable services as the tool calls them: through the SMM variable
// protocol or through the communication buffer SMI handler, one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "uefi/UefiBase.h"

namespace emu {
class Machine;
}

namespace vstool {

class Services {
 public:
  virtual ~Services() = default;
  virtual EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) = 0;
  // Name and Guid: the previous variable in, the next one out.
  virtual EFI_STATUS GetNext(std::u16string* Name, EFI_GUID* Guid) = 0;
  virtual EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) = 0;
  virtual EFI_STATUS Query(uint32_t Attributes, uint64_t* MaxStorage, uint64_t* Remaining, uint64_t* MaxSize) = 0;
};

// Both stay bound to the machine across its reboots.
std::unique_ptr<Services> MakeSmmServices(emu::Machine& M);
std::unique_ptr<Services> MakeCommServices(emu::Machine& M);

}  // namespace vstool
