// Variable policy engine and its SMM protocol.
//
// Invariants of the policy table: every entry in it passed IsValidPolicyEntry,
// so its Size is even and at least 44, its names are terminated inside it, and
// entries sit at even offsets of a pool block. Names inside entries are still
// read through the byte-copy helpers, since a caller's entry may sit anywhere.
#include "varstore/policy/VarPolicy.h"

#include "smmenv/SmmEnv.h"
#include "varstore/policy/PolicyState.h"

namespace vs {

namespace {

// Stands in for the name of a namespace-wide entry in RegisterPolicy, because FindBestPolicy gives
// up at once on a null name.
constexpr CHAR16 kEmptyName[1] = {0};

inline bool IsHexDigit(UINT16 C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F') || (C >= 'a' && C <= 'f');
}

// The reader counts as part of the engine, since the two conditional lock types in
// ValidatePolicyWrite call it.
inline bool Initialised(const PolicyState& D) { return D.Policy != nullptr && D.Policy->GetVariable != nullptr; }

inline UINT16 EntrySize(const UINT8* E) { return smmenv::ReadU16(E + POLICY_SIZE_OFFSET); }
inline UINT16 EntryNameOffset(const UINT8* E) { return smmenv::ReadU16(E + POLICY_NAME_OFFSET_OFFSET); }
// A nameless entry covers its whole namespace and is marked by a name offset equal to its size: 44
// and 44 for a plain entry, or 66 and 66 for a type 3 entry whose state name has one character.
inline bool EntryHasName(const UINT8* E) { return EntryNameOffset(E) != EntrySize(E); }

// Offset just past the terminator of the CHAR16 string at From, or 0 when no
// terminator ends within Limit.
UINTN TerminatorEnd(const UINT8* E, UINTN From, UINTN Limit) {
  // The bound keeps both bytes of a character inside Limit. With From 62 and Limit 66, a
  // one-character string is read at 62 and 64 and gives 66.
  for (UINTN I = From; I + 2 <= Limit; I += 2) {
    if (smmenv::ReadU16(E + I) == 0) return I + 2;
  }
  // Zero cannot be mistaken for a real end, which is at least From + 2.
  return 0;
}

// Policy name against a variable name, both null-terminated CHAR16 strings at
// any alignment. Reads the variable name no further than the policy name's
// length plus its terminator.
bool MatchName(const UINT8* PolicyName, const UINT8* VarName, UINT8* Priority) {
  // Lower is better. Each wildcard adds one, so "Boot####" matches "Boot0001" with priority 4,
  // while "Boot0001" itself matches with 0.
  UINT8 Prio = POLICY_PRIORITY_EXACT;
  for (UINTN I = 0;; I += 2) {
    const UINT16 P = smmenv::ReadU16(PolicyName + I);
    const UINT16 V = smmenv::ReadU16(VarName + I);
    if (P == '#') {
      // A terminator is not a hex digit, so a variable name shorter than the pattern fails here
      // and is not read past its end.
      if (!IsHexDigit(V)) return false;
      // Stops at 255, because wrapping to 0 would make a wildcard match look exact.
      if (Prio < 255) ++Prio;
      continue;
    }
    if (P != V) return false;
    if (P == 0) break;
  }
  *Priority = Prio;
  return true;
}

// Walk guard: the table is ours, but a corrupt length must not run the walk
// out of the block.
template <typename Fn>
void ForEachEntry(const PolicyEngine& E, Fn&& Visit) {
  UINT32 Offset = 0;
  for (UINT32 K = 0; K < E.Table.Count; ++K) {
    // The Size check below keeps Offset within UsedSize, so this unsigned subtraction cannot wrap.
    // A whole header must remain before its Size field is read.
    if (E.Table.UsedSize - Offset < POLICY_HEADER_SIZE) return;
    const UINT8* Entry = E.Table.Data + Offset;
    const UINT16 Size = EntrySize(Entry);
    if (Size < POLICY_HEADER_SIZE || Size > E.Table.UsedSize - Offset) return;
    // A visitor returns false to end the walk early.
    if (!Visit(Entry)) return;
    Offset += Size;
  }
}

// True when a policy of the same namespace carries the same name text,
// wildcards included: a second "Boot####" would never be consulted.
bool SameNameRegistered(const PolicyEngine& E, const UINT8* New) {
  if (!EntryHasName(New)) return false;
  const EFI_GUID Ns = smmenv::ReadGuid(New + POLICY_NAMESPACE_OFFSET);
  // The count includes the terminator. Comparing counts first keeps CompareMem inside both
  // entries.
  const UINTN NameBytes = EntrySize(New) - EntryNameOffset(New);
  bool Found = false;
  ForEachEntry(E, [&](const UINT8* Entry) {
    const EFI_GUID EntryNs = smmenv::ReadGuid(Entry + POLICY_NAMESPACE_OFFSET);
    if (GuidEqual(EntryNs, Ns) && EntryHasName(Entry) && static_cast<UINTN>(EntrySize(Entry) - EntryNameOffset(Entry)) == NameBytes &&
        smmenv::CompareMem(Entry + EntryNameOffset(Entry), New + EntryNameOffset(New), NameBytes) == 0) {
      Found = true;
      return false;
    }
    return true;
  });
  return Found;
}

}  // namespace

EFI_STATUS InitPolicyEngine(PolicyState& D, PolicyVarReader Reader) {
  if (Reader == nullptr) return EFI_INVALID_PARAMETER;
  if (D.Policy != nullptr) return EFI_ALREADY_STARTED;
  // Zeroed memory is what makes the table empty, the interface unlocked and the dump fields clear.
  auto* E = static_cast<PolicyEngine*>(smmenv::AllocateZeroPool(D.Env, sizeof(PolicyEngine)));
  if (E == nullptr) return EFI_OUT_OF_RESOURCES;
  E->Message = static_cast<UINT8*>(smmenv::AllocatePool(D.Env, VCPC_MAX_MESSAGE_SIZE));
  if (E->Message == nullptr) {
    smmenv::FreePool(D.Env, E);
    return EFI_OUT_OF_RESOURCES;
  }
  if (D.CommBufferCheck == nullptr && D.Env.Smst != nullptr && D.Env.Smst->SmmLocateProtocol != nullptr) {
    VOID* Interface = nullptr;
    if (!EFI_ERROR(D.Env.Smst->SmmLocateProtocol(&gCommBufferCheckProtocolGuid, nullptr, &Interface))) {
      D.CommBufferCheck = static_cast<CommBufferCheckProtocol*>(Interface);
    }
  }
  E->Protocol.Revision = VAR_POLICY_PROTOCOL_REVISION;
  E->Protocol.DisablePolicy = VarPolicyDisableEntry;
  E->Protocol.IsPolicyEnabled = VarPolicyIsEnabledEntry;
  E->Protocol.RegisterPolicy = VarPolicyRegisterEntry;
  E->Protocol.DumpPolicies = VarPolicyDumpEntry;
  E->Protocol.LockPolicyInterface = VarPolicyLockEntry;
  E->GetVariable = Reader;
  // Published last, so D.Policy is either null or an engine with its message buffer, reader and
  // policy functions in place. The failure paths above leave it null.
  D.Policy = E;
  return EFI_SUCCESS;
}

void SetPolicyServices(PolicyState& D, EFI_GET_VARIABLE GetVariable, EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName,
                       EFI_SET_VARIABLE TrustedSetVariable, EFI_QUERY_VARIABLE_INFO QueryVariableInfo) {
  // InitPolicyEngine has to run first; without an engine there is nowhere to keep the services and
  // the call does nothing.
  if (D.Policy == nullptr) return;
  D.Policy->Protocol.GetVariable = GetVariable;
  D.Policy->Protocol.GetNextVariableName = GetNextVariableName;
  D.Policy->Protocol.SetVariable = TrustedSetVariable;
  D.Policy->Protocol.QueryVariableInfo = QueryVariableInfo;
}

// Checks the fixed header first, then the layout the lock type demands, and last that the name
// ends exactly at Size. RegisterPolicy relies on this before it copies Size bytes into the table.
bool IsValidPolicyEntry(const UINT8* Entry) {
  if (Entry == nullptr) return false;
  const UINT16 Size = EntrySize(Entry);
  if (Size < POLICY_HEADER_SIZE) return false;
  if (smmenv::ReadU32(Entry + POLICY_VERSION_OFFSET) != POLICY_ENTRY_VERSION) return false;
  if (reinterpret_cast<UINTN>(Entry) + Size < reinterpret_cast<UINTN>(Entry)) return false;
  // "No limit" is spelled POLICY_NO_MAX_SIZE, so a zero maximum is refused.
  if (smmenv::ReadU32(Entry + POLICY_MAX_SIZE_OFFSET) == 0) return false;
  const UINT8 Type = Entry[POLICY_LOCK_TYPE_OFFSET];
  if (Type > POLICY_LOCK_ON_VAR_STATE) return false;

  const UINT16 NameOffset = EntryNameOffset(Entry);
  if (Type == POLICY_LOCK_ON_VAR_STATE) {
    // Type 3 adds 18 fixed bytes after the header (GUID, value, reserved byte), so its state name
    // starts at 62 and Size must reach beyond that.
    if (POLICY_STATE_NAME_OFFSET >= Size) return false;
    const UINTN StateEnd = TerminatorEnd(Entry, POLICY_STATE_NAME_OFFSET, Size);
    // The variable name must begin right behind the state name's terminator, with no gap. A
    // one-character state name ends at 66, so the name offset must be 66.
    if (StateEnd == 0 || NameOffset != StateEnd) return false;
  } else if (NameOffset != POLICY_HEADER_SIZE) {
    return false;
  }
  if (NameOffset == Size) return true;
  if (NameOffset > Size) return false;

  UINTN Wildcards = 0;
  for (UINTN I = NameOffset; I + 2 <= Size; I += 2) {
    const UINT16 C = smmenv::ReadU16(Entry + I);
    // The first terminator must be the last two bytes of the entry. "Boot####" takes 18 bytes, so
    // Size is 62, the terminator sits at 60 and 60 + 2 equals Size; text after a terminator is
    // refused.
    if (C == 0) return I + 2 == Size && Wildcards <= POLICY_MAX_WILDCARDS;
    if (C == '#') ++Wildcards;
  }
  return false;
}

// The result points into the table block, so it must not be kept across a RegisterPolicy call,
// which may free that block when the table grows.
const UINT8* FindBestPolicy(const PolicyState& D, const void* Name, const EFI_GUID& VendorGuid, UINT8* Priority) {
  if (D.Policy == nullptr || Name == nullptr) return nullptr;
  const UINT8* Best = nullptr;
  UINT8 BestPrio = POLICY_PRIORITY_NAMESPACE;
  ForEachEntry(*D.Policy, [&](const UINT8* Entry) {
    const EFI_GUID Ns = smmenv::ReadGuid(Entry + POLICY_NAMESPACE_OFFSET);
    if (!GuidEqual(Ns, VendorGuid)) return true;
    UINT8 Prio = POLICY_PRIORITY_NAMESPACE;
    // A nameless entry skips the name match and keeps priority 255, the weakest.
    if (EntryHasName(Entry) && !MatchName(Entry + EntryNameOffset(Entry), static_cast<const UINT8*>(Name), &Prio)) return true;
    // The strict comparison keeps the earlier entry on a tie. For "Boot0001", "Boot000#" (1)
    // replaces "Boot####" (4) whatever their order.
    if (Best == nullptr || Prio < BestPrio) {
      Best = Entry;
      BestPrio = Prio;
    }
    // Nothing can beat an exact match, so the walk ends there.
    return BestPrio != POLICY_PRIORITY_EXACT;
  });
  if (Priority != nullptr) *Priority = BestPrio;
  return Best;
}

// All checks and the allocation come before the first change to the table fields, so a failed call
// leaves the table as it was.
EFI_STATUS RegisterPolicy(PolicyState& D, const UINT8* Entry) {
  if (!Initialised(D)) return EFI_NOT_READY;
  PolicyEngine& E = *D.Policy;
  if (E.InterfaceLocked) return EFI_WRITE_PROTECTED;
  if (!IsValidPolicyEntry(Entry)) return EFI_INVALID_PARAMETER;

  const UINT16 Size = EntrySize(Entry);
  const void* Name = EntryHasName(Entry) ? static_cast<const void*>(Entry + EntryNameOffset(Entry)) : kEmptyName;
  const EFI_GUID Ns = smmenv::ReadGuid(Entry + POLICY_NAMESPACE_OFFSET);
  UINT8 Prio = POLICY_PRIORITY_NAMESPACE;
  // Only an exact match blocks the new entry. A wildcard or namespace-wide match does not, so a
  // narrower rule can be added beside a broader one.
  if (FindBestPolicy(D, Name, Ns, &Prio) != nullptr && Prio == POLICY_PRIORITY_EXACT) return EFI_ALREADY_STARTED;
  // '#' is not a hex digit, so MatchName does not match "Boot####" against itself; this text
  // comparison finds such a repeat.
  if (SameNameRegistered(E, Entry)) return EFI_ALREADY_STARTED;

  const UINT64 NewUsed = static_cast<UINT64>(E.Table.UsedSize) + Size;
  // The sum is made in 64 bits because UsedSize and Capacity are 32-bit fields and would wrap.
  if (NewUsed > 0xFFFFFFFFULL) return EFI_ABORTED;
  UINT8* Target = E.Table.Data;
  UINT64 NewCapacity = E.Table.Capacity;
  if (NewUsed > E.Table.Capacity) {
    // Rounds up to whole granules: 4080 bytes used plus a 60-byte entry is 4140, which gives 8192.
    // The first 44-byte entry gives 4096.
    NewCapacity = (NewUsed + POLICY_TABLE_GRANULE - 1) / POLICY_TABLE_GRANULE * POLICY_TABLE_GRANULE;
    if (NewCapacity > 0xFFFFFFFFULL) return EFI_ABORTED;
    Target = static_cast<UINT8*>(smmenv::AllocatePool(D.Env, NewCapacity));
    if (Target == nullptr) return EFI_OUT_OF_RESOURCES;
    smmenv::CopyMem(Target, E.Table.Data, E.Table.UsedSize);
  }
  // The entry is copied before the old block goes, in case it lies inside it.
  smmenv::CopyMem(Target + E.Table.UsedSize, Entry, Size);
  // The pointers differ only after growth. The old block is null on the first registration, hence
  // the check before freeing.
  if (Target != E.Table.Data) {
    if (E.Table.Data != nullptr) smmenv::FreePool(D.Env, E.Table.Data);
    E.Table.Data = Target;
    E.Table.Capacity = static_cast<UINT32>(NewCapacity);
  }
  E.Table.UsedSize = static_cast<UINT32>(NewUsed);
  ++E.Table.Count;
  return EFI_SUCCESS;
}

// An initialised engine refuses to be turned off whether or not the interface is locked.
EFI_STATUS DisablePolicy(PolicyState& D) {
  if (!Initialised(D)) return EFI_NOT_READY;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS IsPolicyEnabled(PolicyState& D, BOOLEAN* State) {
  if (State == nullptr) return EFI_INVALID_PARAMETER;
  *State = Initialised(D) ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// Size is the buffer's capacity on entry and the table's byte count on return, so a call with
// capacity 0 learns the size needed.
EFI_STATUS DumpPolicies(PolicyState& D, UINT8* Buffer, UINT32* Size) {
  if (!Initialised(D)) return EFI_NOT_READY;
  if (Size == nullptr || (*Size > 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  const PolicyTable& T = D.Policy->Table;
  if (*Size < T.UsedSize) {
    *Size = T.UsedSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A null Buffer gets here only with capacity 0 and an empty table, where there is nothing to
  // copy.
  if (Buffer != nullptr) smmenv::CopyMem(Buffer, T.Data, T.UsedSize);
  *Size = T.UsedSize;
  return EFI_SUCCESS;
}

EFI_STATUS LockPolicyInterface(PolicyState& D) {
  if (!Initialised(D)) return EFI_NOT_READY;
  // The lock is set once; a second request is refused in the same way as a registration after it.
  if (D.Policy->InterfaceLocked) return EFI_WRITE_PROTECTED;
  D.Policy->InterfaceLocked = 1;
  return EFI_SUCCESS;
}

bool PolicyInterfaceLocked(const PolicyState& D) { return D.Policy != nullptr && D.Policy->InterfaceLocked != 0; }

// Only the single best policy is applied, so an exact entry replaces a namespace-wide rule and
// does not add to it. Size and attribute limits come first, then the lock type.
EFI_STATUS ValidatePolicyWrite(PolicyState& D, CHAR16* Name, EFI_GUID* VendorGuid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (!Initialised(D)) return EFI_NOT_READY;
  if (Name == nullptr || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* Policy = FindBestPolicy(D, Name, *VendorGuid, nullptr);
  if (Policy == nullptr) return EFI_SUCCESS;

  // A deletion skips the limits, which describe stored data, but still meets the lock below. An
  // append of zero bytes is not a deletion and is checked in full.
  const bool Deletion = DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  if (!Deletion) {
    const UINT32 MinSize = smmenv::ReadU32(Policy + POLICY_MIN_SIZE_OFFSET);
    const UINT32 MaxSize = smmenv::ReadU32(Policy + POLICY_MAX_SIZE_OFFSET);
    const UINT32 MustHave = smmenv::ReadU32(Policy + POLICY_MUST_HAVE_OFFSET);
    const UINT32 CantHave = smmenv::ReadU32(Policy + POLICY_CANT_HAVE_OFFSET);
    if (MinSize > 0 && DataSize < MinSize) return EFI_INVALID_PARAMETER;
    if (MaxSize > 0 && DataSize > MaxSize) return EFI_INVALID_PARAMETER;
    if ((Attributes & MustHave) != MustHave) return EFI_INVALID_PARAMETER;
    if ((Attributes & CantHave) != 0) return EFI_INVALID_PARAMETER;
  }

  PolicyVarReader Read = D.Policy->GetVariable;
  switch (Policy[POLICY_LOCK_TYPE_OFFSET]) {
    case POLICY_LOCK_NOW:
      return EFI_WRITE_PROTECTED;
    case POLICY_LOCK_ON_CREATE: {
      UINTN Size = 0;
      // The zero-size read is an existence probe: a variable that holds data answers
      // EFI_BUFFER_TOO_SMALL, and its value is not needed.
      return Read(D, Name, VendorGuid, nullptr, &Size, nullptr) == EFI_BUFFER_TOO_SMALL ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
    }
    case POLICY_LOCK_ON_VAR_STATE: {
      EFI_GUID StateGuid = smmenv::ReadGuid(Policy + POLICY_STATE_NAMESPACE_OFFSET);
      // Entries start at even offsets of the table block, so the state name is
      // CHAR16-aligned.
      CHAR16* StateName = reinterpret_cast<CHAR16*>(const_cast<UINT8*>(Policy + POLICY_STATE_NAME_OFFSET));
      UINT8 Value = 0;
      // The state is a single byte. A larger state variable gives EFI_BUFFER_TOO_SMALL and, like
      // an absent one, does not lock.
      UINTN Size = sizeof(Value);
      const EFI_STATUS Status = Read(D, StateName, &StateGuid, nullptr, &Size, &Value);
      if (Status == EFI_SUCCESS) return Value == Policy[POLICY_STATE_VALUE_OFFSET] ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
      if (Status == EFI_NOT_FOUND || Status == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
      // After any other read error the lock state is unknown, so the write is refused.
      return EFI_ABORTED;
    }
    default:
      return EFI_SUCCESS;
  }
}

EFI_STATUS BuildLockNowEntry(PolicyState& D, const EFI_GUID* VendorGuid, const CHAR16* Name, UINT8** Entry) {
  if (VendorGuid == nullptr || Entry == nullptr) return EFI_INVALID_PARAMETER;
  // 44 + 2 * (length + 1) must fit in the 16-bit Size; count no further.
  constexpr UINTN MaxChars = (0xFFFF - POLICY_HEADER_SIZE) / 2;  // terminator included
  UINTN Size = POLICY_HEADER_SIZE;
  if (Name != nullptr) {
    UINTN Length = 0;
    while (Name[Length] != 0) {
      // MaxChars is (65535 - 44) / 2 = 32745, so the longest accepted name has 32744 characters
      // and Size becomes 44 + 2 * 32745 = 65534.
      if (++Length >= MaxChars) return EFI_BUFFER_TOO_SMALL;
    }
    Size += 2 * (Length + 1);
  }
  // The zeroed block leaves both attribute masks at 0, so the entry sets no attribute rule.
  UINT8* E = static_cast<UINT8*>(smmenv::AllocateZeroPool(D.Env, Size));
  if (E == nullptr) return EFI_OUT_OF_RESOURCES;
  smmenv::WriteU32(E + POLICY_VERSION_OFFSET, POLICY_ENTRY_VERSION);
  smmenv::WriteU16(E + POLICY_SIZE_OFFSET, static_cast<UINT16>(Size));
  smmenv::WriteU16(E + POLICY_NAME_OFFSET_OFFSET, static_cast<UINT16>(POLICY_HEADER_SIZE));
  smmenv::CopyMem(E + POLICY_NAMESPACE_OFFSET, VendorGuid, sizeof(EFI_GUID));
  smmenv::WriteU32(E + POLICY_MIN_SIZE_OFFSET, 0);
  smmenv::WriteU32(E + POLICY_MAX_SIZE_OFFSET, POLICY_NO_MAX_SIZE);
  E[POLICY_LOCK_TYPE_OFFSET] = POLICY_LOCK_NOW;
  // With a null Name, Size stays 44 and equals the name offset, which makes the entry lock the
  // whole namespace.
  if (Name != nullptr) smmenv::CopyMem(E + POLICY_HEADER_SIZE, Name, Size - POLICY_HEADER_SIZE);
  *Entry = E;
  return EFI_SUCCESS;
}

EFI_STATUS LockVariableRequest(PolicyState& D, CHAR16* Name, EFI_GUID* VendorGuid) {
  if (Name == nullptr || Name[0] == 0 || VendorGuid == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* Entry = nullptr;
  EFI_STATUS Status = BuildLockNowEntry(D, VendorGuid, Name, &Entry);
  if (EFI_ERROR(Status)) return Status;
  Status = RegisterPolicy(D, Entry);
  if (Status == EFI_ALREADY_STARTED) {
    // An existing policy is good enough if it already locks the variable. Zero size and attributes
    // make the probe a deletion, so only the lock type decides the answer.
    Status = ValidatePolicyWrite(D, Name, VendorGuid, 0, 0, nullptr) == EFI_WRITE_PROTECTED ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  // The table holds its own copy, so the entry is freed on success and on failure alike.
  smmenv::FreePool(D.Env, Entry);
  return Status;
}

// Handlers and protocol functions have no state parameter, so they reach the engine through
// PolicyInstance and answer EFI_NOT_READY without one.
EFI_STATUS EFIAPI ValidatePolicyWriteHandler(CHAR16* Name, EFI_GUID* Guid, UINT32 Attributes, UINTN DataSize, VOID* Data) {
  if (PolicyInstance() == nullptr) return EFI_NOT_READY;
  return ValidatePolicyWrite(*PolicyInstance(), Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI VarPolicyDisableEntry() { return PolicyInstance() ? DisablePolicy(*PolicyInstance()) : EFI_NOT_READY; }

EFI_STATUS EFIAPI VarPolicyIsEnabledEntry(BOOLEAN* State) {
  // Having no instance is reported as "not enabled" and not as an error, matching IsPolicyEnabled
  // for an engine that is not initialised.
  if (PolicyInstance() == nullptr) {
    if (State == nullptr) return EFI_INVALID_PARAMETER;
    *State = FALSE;
    return EFI_SUCCESS;
  }
  return IsPolicyEnabled(*PolicyInstance(), State);
}

EFI_STATUS EFIAPI VarPolicyRegisterEntry(const PolicyEntry* Entry) {
  return PolicyInstance() ? RegisterPolicy(*PolicyInstance(), reinterpret_cast<const UINT8*>(Entry)) : EFI_NOT_READY;
}

EFI_STATUS EFIAPI VarPolicyDumpEntry(UINT8* Policies, UINT32* Size) { return PolicyInstance() ? DumpPolicies(*PolicyInstance(), Policies, Size) : EFI_NOT_READY; }

EFI_STATUS EFIAPI VarPolicyLockEntry() { return PolicyInstance() ? LockPolicyInterface(*PolicyInstance()) : EFI_NOT_READY; }

}  // namespace vs
