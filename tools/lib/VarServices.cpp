#include "tools/lib/VarServices.h"

#include <algorithm>
#include <cstring>

#include "emu/Machine.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/comm/CommBuffer.h"

namespace vstool {

namespace {

class SmmServices : public Services {
 public:
  explicit SmmServices(emu::Machine& M) : M_(M) {}
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) override {
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    std::vector<CHAR16> N = ToChar16z(Name);
    EFI_GUID G = Guid;
    UINT32 A = 0;
    UINTN Size = 0;
    std::vector<uint8_t> Buffer(1);
    EFI_STATUS S = T->GetVariable(N.data(), &G, &A, &Size, Buffer.data());
    if (S == EFI_BUFFER_TOO_SMALL) {
      Buffer.resize(Size ? Size : 1);
      S = T->GetVariable(N.data(), &G, &A, &Size, Buffer.data());
    }
    if (EFI_ERROR(S)) return S;
    Buffer.resize(Size);
    *Data = std::move(Buffer);
    *Attributes = A;
    return S;
  }
  EFI_STATUS GetNext(std::u16string* Name, EFI_GUID* Guid) override {
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    std::vector<CHAR16> Buffer = ToChar16z(*Name);
    if (Buffer.size() < 64) Buffer.resize(64, 0);
    UINTN Size = Buffer.size() * 2;
    EFI_STATUS S = T->GetNextVariableName(&Size, Buffer.data(), Guid);
    if (S == EFI_BUFFER_TOO_SMALL) {
      std::vector<CHAR16> Bigger = ToChar16z(*Name);
      Bigger.resize(Size / 2 + 1, 0);
      Buffer = Bigger;
      Size = Buffer.size() * 2;
      S = T->GetNextVariableName(&Size, Buffer.data(), Guid);
    }
    if (EFI_ERROR(S)) return S;
    Name->clear();
    for (size_t I = 0; I < Buffer.size() && Buffer[I]; ++I) Name->push_back(Buffer[I]);
    return S;
  }
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) override {
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    std::vector<CHAR16> N = ToChar16z(Name);
    EFI_GUID G = Guid;
    std::vector<uint8_t> D = Data;
    return T->SetVariable(N.data(), &G, Attributes, D.size(), D.empty() ? nullptr : D.data());
  }
  EFI_STATUS Query(uint32_t Attributes, uint64_t* MaxStorage, uint64_t* Remaining, uint64_t* MaxSize) override {
    vs::VariableServicesTable* T = Table();
    if (!T) return EFI_NOT_READY;
    return T->QueryVariableInfo(Attributes, MaxStorage, Remaining, MaxSize);
  }

 private:
  vs::VariableServicesTable* Table() {
    M_.MakeCurrent();
    return M_.SmmVariable();
  }
  emu::Machine& M_;
};

class CommServices : public Services {
  // Larger than any record can hold: a size beyond it is not believed.
  static constexpr uint64_t MAX_DATA = 0x1000000;

 public:
  explicit CommServices(emu::Machine& M) : M_(M) {}
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, uint32_t* Attributes, std::vector<uint8_t>* Data) override {
    uint64_t Want = 0;
    for (int Pass = 0; Pass < 2; ++Pass) {
      std::vector<CHAR16> N = ToChar16z(Name);
      const size_t NameSize = N.size() * 2;
      const size_t Length = sizeof(vs::VarCommVariable) + NameSize + Want;
      uint8_t* B = Buffer(Length);
      vs::VarCommVariable H{};
      H.Function = vs::VarCommFnGetVariable;
      H.VendorGuid = Guid;
      H.NameSize = NameSize;
      H.DataSize = Want;
      std::memcpy(B, &H, sizeof H);
      std::memcpy(B + sizeof H, N.data(), NameSize);
      EFI_STATUS S = Deliver(B, Length);
      std::memcpy(&H, B, sizeof H);
      if (S == EFI_BUFFER_TOO_SMALL && Pass == 0 && H.DataSize <= MAX_DATA) {
        Want = H.DataSize;
        continue;
      }
      if (EFI_ERROR(S)) return S;
      if (H.DataSize > Want) return EFI_BAD_BUFFER_SIZE;
      const uint8_t* D = B + sizeof H + NameSize;
      Data->assign(D, D + H.DataSize);
      *Attributes = H.Attributes;
      return S;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_STATUS GetNext(std::u16string* Name, EFI_GUID* Guid) override {
    size_t Capacity = std::max<size_t>(128, (Name->size() + 1) * 2);
    for (int Pass = 0; Pass < 2; ++Pass) {
      std::vector<CHAR16> N = ToChar16z(*Name);
      const size_t Length = sizeof(vs::VarCommName) + Capacity;
      uint8_t* B = Buffer(Length);
      vs::VarCommName H{};
      H.Function = vs::VarCommFnGetNextVariableName;
      H.NameSize = Capacity;
      H.VendorGuid = *Guid;
      std::memcpy(B, &H, sizeof H);
      std::memset(B + sizeof H, 0, Capacity);
      std::memcpy(B + sizeof H, N.data(), std::min(Capacity, N.size() * 2));
      EFI_STATUS S = Deliver(B, Length);
      std::memcpy(&H, B, sizeof H);
      if (S == EFI_BUFFER_TOO_SMALL && Pass == 0 && H.NameSize > Capacity && H.NameSize < 0x100000) {
        Capacity = H.NameSize;
        continue;
      }
      if (EFI_ERROR(S)) return S;
      Name->clear();
      for (size_t I = 0; I + 2 <= Capacity; I += 2) {
        CHAR16 C;
        std::memcpy(&C, B + sizeof H + I, 2);
        if (C == 0) break;
        Name->push_back(C);
      }
      *Guid = H.VendorGuid;
      return S;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes, const std::vector<uint8_t>& Data) override {
    std::vector<CHAR16> N = ToChar16z(Name);
    const size_t NameSize = N.size() * 2;
    const size_t Length = sizeof(vs::VarCommVariable) + NameSize + Data.size();
    uint8_t* B = Buffer(Length);
    vs::VarCommVariable H{};
    H.Function = vs::VarCommFnSetVariable;
    H.VendorGuid = Guid;
    H.Attributes = Attributes;
    H.NameSize = NameSize;
    H.DataSize = Data.size();
    std::memcpy(B, &H, sizeof H);
    std::memcpy(B + sizeof H, N.data(), NameSize);
    if (!Data.empty()) std::memcpy(B + sizeof H + NameSize, Data.data(), Data.size());
    return Deliver(B, Length);
  }
  EFI_STATUS Query(uint32_t Attributes, uint64_t* MaxStorage, uint64_t* Remaining, uint64_t* MaxSize) override {
    uint8_t* B = Buffer(sizeof(vs::VarCommQuery));
    vs::VarCommQuery Q{};
    Q.Function = vs::VarCommFnQueryVariableInfo;
    Q.Attributes = Attributes;
    std::memcpy(B, &Q, sizeof Q);
    EFI_STATUS S = Deliver(B, sizeof Q);
    std::memcpy(&Q, B, sizeof Q);
    *MaxStorage = Q.MaximumVariableStorageSize;
    *Remaining = Q.RemainingVariableStorageSize;
    *MaxSize = Q.MaximumVariableSize;
    return S;
  }

 private:
  // One buffer outside SMRAM, reused until it is too small or a reboot
  // released it (the machine's boot count tells).
  uint8_t* Buffer(size_t Size) {
    if (!Buf_ || Size > BufSize_ || BootCount_ != M_.BootCount()) {
      BufSize_ = std::max<size_t>(Size, 4096);
      Buf_ = static_cast<uint8_t*>(M_.CommBuffer(BufSize_));
      BootCount_ = M_.BootCount();
    }
    return Buf_;
  }
  EFI_STATUS Deliver(uint8_t* B, size_t Length) {
    size_t Size = Length;
    EFI_STATUS Dispatch = M_.Communicate(vs::gVarCommGuid, B, &Size);
    uint64_t Status;
    std::memcpy(&Status, B, 8);
    // No handler ran: the buffer still holds the function code.
    if (EFI_ERROR(Dispatch) && (Status >> 60) == 0xC) return Dispatch;
    return Status;
  }
  emu::Machine& M_;
  uint8_t* Buf_ = nullptr;
  size_t BufSize_ = 0;
  size_t BootCount_ = 0;
};

}  // namespace

std::unique_ptr<Services> MakeSmmServices(emu::Machine& M) { return std::make_unique<SmmServices>(M); }
std::unique_ptr<Services> MakeCommServices(emu::Machine& M) { return std::make_unique<CommServices>(M); }

}  // namespace vstool
