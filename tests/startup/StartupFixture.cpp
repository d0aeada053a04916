#include "tests/startup/StartupFixture.h"

#include <sstream>

#include "varstore/comm/VcpcHandler.h"
#include "varstore/policy/VarCheck.h"
#include "varstore/policy/VarPolicy.h"
#include "varstore/services/StoreUpdateProtocol.h"
#include "varstore/services/Variables.h"

namespace startup {

emu::MachineConfig SmallConfig() {
  emu::MachineConfig C;
  C.Platform.SmramSize = 8u << 20;
  // StartupTest.cpp derives its page counts from this size (0x10000 / 4096 = 16 pages), so the two
  // must change together.
  C.Flash.AreaSize = 0x10000;
  C.Flash.AreaCount = 2;
  return C;
}

emu::StoreVariable Var(const std::u16string& Name, Bytes Data, UINT32 Attributes, const EFI_GUID& Guid) {
  emu::StoreVariable V;
  V.Name = Name;
  V.Guid = Guid;
  V.Attributes = Attributes;
  V.Data = std::move(Data);
  return V;
}

Registered Snapshot(emu::Machine& M) {
  emu::Platform& P = M.Plat();
  Registered R;
  // Counts are kept rather than flags, so something registered twice shows as 2 and no longer
  // equals FullyRegistered.
  R.PolicyHandler = P.SmiHandlerCount(vs::gVarPolicySmiHandlerGuid);
  R.CommHandler = P.SmiHandlerCount(vs::gVarCommGuid);
  R.ExitBootNotify = P.SmmProtocols().NotifyCount(vs::gSmmExitBootServicesProtocolGuid);
  R.ReadyToLockNotify = P.SmmProtocols().NotifyCount(vs::gEfiSmmReadyToLockProtocolGuid);
  R.SmmVariable = P.SmmProtocols().HandlesFor(&vs::gEfiSmmVariableProtocolGuid).size();
  R.StoreUpdate = P.SmmProtocols().HandlesFor(&vs::gStoreUpdateProtocolGuid).size();
  R.VarCheck = P.SmmProtocols().HandlesFor(&vs::gVarCheckProtocolGuid).size();
  R.VarPolicy = P.SmmProtocols().HandlesFor(&vs::gVarPolicyProtocolGuid).size();
  // The GUID counted above as an SMI handler type also names a protocol; the two registrations are
  // independent.
  R.PrivateVariable = P.SmmProtocols().HandlesFor(&vs::gVarCommGuid).size();
  R.RuntimeSwitch = P.SmmConfigurationTable(vs::gRuntimeAttributeSwitchGuid) != nullptr;
  return R;
}

Registered FullyRegistered() {
  Registered R;
  R.PolicyHandler = R.CommHandler = R.ExitBootNotify = R.ReadyToLockNotify = 1;
  R.SmmVariable = R.StoreUpdate = R.VarCheck = R.VarPolicy = R.PrivateVariable = 1;
  R.RuntimeSwitch = true;
  return R;
}

// The header's operator== compares these texts, so a field left out here would also drop out of
// every comparison.
std::string Describe(const Registered& R) {
  std::ostringstream S;
  S << "policy-smi=" << R.PolicyHandler << " comm-smi=" << R.CommHandler << " exit-boot-notify=" << R.ExitBootNotify
    << " ready-to-lock-notify=" << R.ReadyToLockNotify << " smm-variable=" << R.SmmVariable
    << " store-update=" << R.StoreUpdate << " var-check=" << R.VarCheck << " var-policy=" << R.VarPolicy
    << " private-variable=" << R.PrivateVariable << " runtime-switch=" << R.RuntimeSwitch;
  return S.str();
}

// ---- Hooks ----

Hooks* Hooks::Active = nullptr;

Hooks::Hooks(emu::Machine& M) : M_(M) {
  EXPECT_EQ(Active, nullptr);
  Active = this;
  EFI_SMM_SYSTEM_TABLE2* Smst = M.Plat().Smst();
  EFI_BOOT_SERVICES* Bs = M.Plat().BootServices();
  SavedSmst_ = *Smst;
  SavedBs_ = *Bs;
  Bs->LocateProtocol = &Hooks::LocateProtocol;
  Smst->SmiHandlerRegister = &Hooks::SmiHandlerRegister;
  Smst->SmmInstallConfigurationTable = &Hooks::InstallConfigurationTable;
  Smst->SmmInstallProtocolInterface = &Hooks::InstallProtocolInterface;
  Smst->SmmRegisterProtocolNotify = &Hooks::RegisterProtocolNotify;
  Smst->SmmAllocatePool = &Hooks::AllocatePool;
  Smst->SmmAllocatePages = &Hooks::AllocatePages;
}

Hooks::~Hooks() {
  // A reboot rebuilt the tables: the hooks are gone already.
  EFI_SMM_SYSTEM_TABLE2* Smst = M_.Plat().Smst();
  if (Smst->SmmAllocatePool == &Hooks::AllocatePool) {
    Smst->SmiHandlerRegister = SavedSmst_.SmiHandlerRegister;
    Smst->SmmInstallConfigurationTable = SavedSmst_.SmmInstallConfigurationTable;
    Smst->SmmInstallProtocolInterface = SavedSmst_.SmmInstallProtocolInterface;
    Smst->SmmRegisterProtocolNotify = SavedSmst_.SmmRegisterProtocolNotify;
    Smst->SmmAllocatePool = SavedSmst_.SmmAllocatePool;
    Smst->SmmAllocatePages = SavedSmst_.SmmAllocatePages;
  }
  EFI_BOOT_SERVICES* Bs = M_.Plat().BootServices();
  if (Bs->LocateProtocol == &Hooks::LocateProtocol) Bs->LocateProtocol = SavedBs_.LocateProtocol;
  Active = nullptr;
}

EFI_STATUS EFIAPI Hooks::LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  Hooks* H = Active;
  if (!H->EntrySeen_) {
    // Set before AtEntry runs, so a LocateProtocol call made from the callback does not start it
    // again.
    H->EntrySeen_ = true;
    H->SystemGetVariableAtEntry = H->M_.Plat().RuntimeServices()->GetVariable;
    H->InForceGetVariableAtEntry = H->M_.RuntimeServicesInForce()->GetVariable;
    if (H->AtEntry) H->AtEntry();
  }
  return H->SavedBs_.LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI Hooks::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* Type,
                                            EFI_HANDLE* Handle) {
  Hooks* H = Active;
  // The callback takes a GUID by reference, so a call with a null Type skips it and goes straight
  // to the platform.
  if (H->SmiRegister && Type != nullptr) {
    EFI_STATUS S = H->SmiRegister(*Type);
    if (S != EFI_SUCCESS) return S;
  }
  return H->SavedSmst_.SmiHandlerRegister(Handler, Type, Handle);
}

EFI_STATUS EFIAPI Hooks::RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                VOID** Registration) {
  Hooks* H = Active;
  if (H->RegisterNotify && Protocol != nullptr) {
    EFI_STATUS S = H->RegisterNotify(*Protocol);
    if (S != EFI_SUCCESS) return S;
  }
  return H->SavedSmst_.SmmRegisterProtocolNotify(Protocol, Function, Registration);
}

EFI_STATUS EFIAPI Hooks::InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2* Table, const EFI_GUID* Guid, VOID* Data,
                                                   UINTN Size) {
  Hooks* H = Active;
  if (H->SmmConfigTable && Guid != nullptr) {
    // A refusal returns before the platform is called, so the table is not installed and Snapshot
    // finds no entry for it.
    EFI_STATUS S = H->SmmConfigTable(*Guid);
    if (S != EFI_SUCCESS) return S;
  }
  return H->SavedSmst_.SmmInstallConfigurationTable(Table, Guid, Data, Size);
}

EFI_STATUS EFIAPI Hooks::InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type,
                                                  VOID* Interface) {
  Hooks* H = Active;
  if (H->SmmInstallProtocol && Protocol != nullptr) {
    EFI_STATUS S = H->SmmInstallProtocol(*Protocol);
    if (S != EFI_SUCCESS) return S;
  }
  return H->SavedSmst_.SmmInstallProtocolInterface(Handle, Protocol, Type, Interface);
}

EFI_STATUS EFIAPI Hooks::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  Hooks* H = Active;
  // The callback cannot return a status. To fail this request it arms the arena's failure
  // injection, which the call below then meets.
  if (H->AtPool) H->AtPool(Size);
  return H->SavedSmst_.SmmAllocatePool(Type, Size, Buffer);
}

EFI_STATUS EFIAPI Hooks::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS* Memory) {
  Hooks* H = Active;
  H->PageAllocations.push_back(Pages);
  // The request is already recorded, so the size is its 1-based number: with FailPageAllocation =
  // 3 the third request fails. The size is at least 1 here, so 0 matches nothing.
  if (H->FailPageAllocation == H->PageAllocations.size()) H->M_.Plat().Smram().FailAllocation(1);
  return H->SavedSmst_.SmmAllocatePages(Type, MemoryType, Pages, Memory);
}

// ---- Contents ----

std::map<std::u16string, Bytes> Contents(emu::Machine& M, const EFI_GUID& Guid) {
  std::map<std::u16string, Bytes> Out;
  vs::VariableServicesTable* T = M.SmmVariable();
  if (T == nullptr) return Out;
  // An empty name starts the enumeration. Name and G then hold the position between calls, so the
  // loop must not change them.
  std::vector<CHAR16> Name(512, 0);
  EFI_GUID G{};
  for (;;) {
    // Reset each round, because the call overwrites it with the size of the name it returned.
    UINTN Size = Name.size() * sizeof(CHAR16);
    EFI_STATUS S = T->GetNextVariableName(&Size, Name.data(), &G);
    if (S == EFI_NOT_FOUND) break;
    if (S != EFI_SUCCESS) {
      ADD_FAILURE() << "GetNextVariableName: " << std::hex << S;
      break;
    }
    if (!SameGuid(G, Guid)) continue;
    std::u16string N(reinterpret_cast<const char16_t*>(Name.data()));
    Bytes Data;
    EXPECT_EQ(M.GetVariable(N, G, &Data), EFI_SUCCESS);
    EXPECT_EQ(Out.count(N), 0u) << "enumerated twice";
    Out[N] = Data;
  }
  return Out;
}

// ---- Messages ----

void Put64(Bytes& B, size_t Off, UINT64 V) { std::memcpy(B.data() + Off, &V, 8); }
// memcpy allows unaligned offsets. The caller must make sure that Off + 4 lies within B, as
// nothing is checked here.
void Put32(Bytes& B, size_t Off, UINT32 V) { std::memcpy(B.data() + Off, &V, 4); }
UINT64 Get64(const uint8_t* P) {
  UINT64 V;
  std::memcpy(&V, P, 8);
  return V;
}

Bytes NameBytes(const std::u16string& N) {
  // Room for the terminator is included: a two-character name gives 6 bytes and an empty one 2
  // zero bytes.
  Bytes B((N.size() + 1) * 2, 0);
  if (!N.empty()) std::memcpy(B.data(), N.data(), N.size() * 2);
  return B;
}

Bytes VariableMsg(UINT64 Fn, const std::u16string& Name, UINT32 Attributes, const Bytes& Data, const EFI_GUID& Guid) {
  Bytes N = NameBytes(Name);
  Bytes M(48, 0);
  Put64(M, 0, Fn);
  std::memcpy(M.data() + 8, &Guid, 16);
  Put32(M, 24, Attributes);
  // Both sizes are in bytes. For the name u"A" and 3 data bytes they are 4 and 3, and the message
  // is 48 + 4 + 3 = 55 bytes long.
  Put64(M, 32, N.size());
  Put64(M, 40, Data.size());
  M.insert(M.end(), N.begin(), N.end());
  M.insert(M.end(), Data.begin(), Data.end());
  return M;
}

Bytes NameMsg(UINT64 Fn, const Bytes& NameArea, const EFI_GUID& Guid) {
  Bytes M(32, 0);
  Put64(M, 0, Fn);
  // Here the size comes before the GUID, unlike in VariableMsg. NameArea is copied as given, with
  // no terminator added.
  Put64(M, 8, NameArea.size());
  std::memcpy(M.data() + 16, &Guid, 16);
  M.insert(M.end(), NameArea.begin(), NameArea.end());
  return M;
}

Bytes QueryMsg(UINT32 Attributes) {
  Bytes M(40, 0);
  Put64(M, 0, vs::VarCommFnQueryVariableInfo);
  Put32(M, 8, Attributes);
  return M;
}

}  // namespace startup
