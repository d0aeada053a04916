// The protocol databases (boot services and SMM each own one) and the
// status-code recorder.
#include <algorithm>

#include "emu/ImageBoot.h"
#include "emu/Platform.h"

namespace emu {

size_t StatusCodeRecorder::Count(uint32_t Type, uint32_t Value) const {
  return static_cast<size_t>(std::count_if(Records_.begin(), Records_.end(),
                                           [&](const StatusCodeRecord& R) { return R.Type == Type && R.Value == Value; }));
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE Handle) const {
  return std::any_of(Handles_.begin(), Handles_.end(), [&](const auto& H) { return H.get() == Handle; });
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec* Rec = nullptr;
  if (*Handle == nullptr) {
    Handles_.push_back(std::make_unique<HandleRec>());
    Rec = Handles_.back().get();
  } else {
    if (!IsHandle(*Handle)) return EFI_INVALID_PARAMETER;
    Rec = static_cast<HandleRec*>(*Handle);
    for (const auto& [Guid, Iface] : Rec->Protocols) {
      if (GuidEqual(Guid, *Protocol)) return EFI_INVALID_PARAMETER;
    }
  }
  const EFI_GUID Guid = *Protocol;  // the caller's GUID may live in memory a notification frees
  Rec->Protocols.emplace_back(Guid, Interface);
  *Handle = Rec;

  // Notifications run in registration order; ones registered or removed by a
  // notification function are taken into account for the rest of the walk.
  std::vector<NotifyRec*> Snapshot;
  for (const auto& N : Notifies_) Snapshot.push_back(N.get());
  for (NotifyRec* N : Snapshot) {
    const bool Alive = std::any_of(Notifies_.begin(), Notifies_.end(), [&](const auto& M) { return M.get() == N; });
    if (!Alive || !GuidEqual(N->Protocol, Guid)) continue;
    N->Pending.emplace_back(Rec, Interface);
    if (N->Function != nullptr) CallDriver(N->Function, "protocol notification", &Guid, Interface, Rec);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Protocol == nullptr || !IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  HandleRec* Rec = static_cast<HandleRec*>(Handle);
  auto It = std::find_if(Rec->Protocols.begin(), Rec->Protocols.end(),
                         [&](const auto& P) { return GuidEqual(P.first, *Protocol) && P.second == Interface; });
  if (It == Rec->Protocols.end()) return EFI_NOT_FOUND;
  Rec->Protocols.erase(It);
  for (const auto& N : Notifies_) {
    auto& Pend = N->Pending;
    Pend.erase(std::remove_if(Pend.begin(), Pend.end(), [&](const auto& P) { return P.first == Handle && P.second == Interface; }), Pend.end());
  }
  if (Rec->Protocols.empty()) {
    Handles_.erase(std::find_if(Handles_.begin(), Handles_.end(), [&](const auto& H) { return H.get() == Rec; }));
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Handle(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) const {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (!IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  for (const auto& [Guid, Iface] : static_cast<HandleRec*>(Handle)->Protocols) {
    if (GuidEqual(Guid, *Protocol)) {
      *Interface = Iface;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration != nullptr) {
    for (const auto& N : Notifies_) {
      if (N.get() != Registration) continue;
      if (N->Pending.empty()) return EFI_NOT_FOUND;
      *Interface = N->Pending.front().second;
      N->Pending.erase(N->Pending.begin());
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  for (const auto& H : Handles_) {
    for (const auto& [Guid, Iface] : H->Protocols) {
      if (GuidEqual(Guid, *Protocol)) {
        *Interface = Iface;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID* Protocol, Notify Function, VOID** Registration) {
  if (Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function == nullptr) {
    auto It = std::find_if(Notifies_.begin(), Notifies_.end(), [&](const auto& N) { return N.get() == *Registration; });
    if (It == Notifies_.end()) return EFI_NOT_FOUND;
    Notifies_.erase(It);
    return EFI_SUCCESS;
  }
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Notifies_.push_back(std::make_unique<NotifyRec>(NotifyRec{*Protocol, Function, {}}));
  *Registration = Notifies_.back().get();
  return EFI_SUCCESS;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesFor(const EFI_GUID* Protocol) const {
  std::vector<EFI_HANDLE> Out;
  for (const auto& H : Handles_) {
    if (Protocol == nullptr) {
      Out.push_back(H.get());
      continue;
    }
    for (const auto& [Guid, Iface] : H->Protocols) {
      if (GuidEqual(Guid, *Protocol)) {
        Out.push_back(H.get());
        break;
      }
    }
  }
  return Out;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol, VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  NotifyRec* Reg = nullptr;
  switch (SearchType) {
    case AllHandles:
      Found = HandlesFor(nullptr);
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      Found = HandlesFor(Protocol);
      break;
    case ByRegisterNotify:
      for (const auto& N : Notifies_) {
        if (N.get() == SearchKey) Reg = N.get();
      }
      if (Reg == nullptr) return EFI_INVALID_PARAMETER;
      if (!Reg->Pending.empty()) Found.push_back(Reg->Pending.front().first);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (Found.empty()) {
    *BufferSize = 0;
    return EFI_NOT_FOUND;
  }
  const UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::copy(Found.begin(), Found.end(), Buffer);
  *BufferSize = Need;
  if (Reg != nullptr) Reg->Pending.erase(Reg->Pending.begin());
  return EFI_SUCCESS;
}

size_t ProtocolDatabase::NotifyCount(const EFI_GUID& Protocol) const {
  return static_cast<size_t>(std::count_if(Notifies_.begin(), Notifies_.end(), [&](const auto& N) { return GuidEqual(N->Protocol, Protocol); }));
}

}  // namespace emu
