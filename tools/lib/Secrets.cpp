#include "tools/lib/Secrets.h"

#include <algorithm>

#include "tools/lib/StoreDump.h"
#include "tools/lib/VarstoreText.h"
#include "varstore/platform/PasswordLock.h"
#include "varstore/store/VarStore.h"

namespace vstool {

namespace {

// Default stores nest in containers only one level deep; a deeper copy is
// still searched, to a bound no hostile image can stretch.
constexpr int MAX_NESTING = 4;

bool AllZero(const uint8_t* P, uint64_t N) { return std::all_of(P, P + N, [](uint8_t B) { return B == 0; }); }

void Add(std::vector<SecretSpan>* Out, std::string Field, const uint8_t* Data, uint64_t Size, uint64_t Offset, uint64_t Length) {
  if (Offset >= Size) return;
  Length = std::min(Length, Size - Offset);
  Out->push_back({std::move(Field), Offset, Length, !AllZero(Data + Offset, Length)});
}

void Collect(const std::u16string& Name, const EFI_GUID& Guid, const uint8_t* Data, uint64_t Size, int Depth,
             std::vector<SecretSpan>* Out) {
  if (Name == u"ZULVEMSetup" && GuidEqual(Guid, vs::gPasswordStoreGuid)) {
    Add(Out, "user password", Data, Size, vs::PASSWORD_USER_OFFSET, vs::PASSWORD_FIELD_SIZE);
    Add(Out, "administrator password", Data, Size, vs::PASSWORD_ADMIN_OFFSET, vs::PASSWORD_FIELD_SIZE);
    return;
  }
  if (GuidEqual(Guid, vs::gPasswordGuid) &&
      (Name == u"$SETUPPASSWD" || Name == u"$SETUPPASSWDANY" || Name == u"$SETADMINPASSWD" || Name == u"$SETUSERPASSWD")) {
    Add(Out, "password", Data, Size, 0, Size);
    return;
  }
  if (!GuidEqual(Guid, vs::gDefaultsContainerGuid) || Depth >= MAX_NESTING || Size == 0) return;
  const DumpStore S = AnalyseDefaultsData(Data, Size);
  for (const DumpRecord& D : S.Records) {
    const DumpRecord* Owner = OwnerRecord(S, D);
    if (!Owner || !D.HasData) continue;
    const uint64_t At = D.Offset + D.DataOffset;
    if (At > Size || D.DataSize > Size - At) continue;
    std::vector<SecretSpan> Inner;
    Collect(Owner->Name, Owner->Guid, Data + At, D.DataSize, Depth + 1, &Inner);
    for (SecretSpan& I : Inner) {
      I.Field = Ucs2ToUtf8(Name) + "/" + Ucs2ToUtf8(Owner->Name) + " " + I.Field;
      I.Offset += At;
      Out->push_back(std::move(I));
    }
  }
}

}  // namespace

std::vector<SecretSpan> SecretSpans(const std::u16string& Name, const EFI_GUID& Guid, const uint8_t* Data, uint64_t Size) {
  std::vector<SecretSpan> Spans;
  if (Data || Size == 0) Collect(Name, Guid, Data, Size, 0, &Spans);
  return Spans;
}

std::vector<bool> SecretMask(const std::vector<SecretSpan>& Spans, uint64_t Size) {
  std::vector<bool> Mask(Size, false);
  for (const SecretSpan& S : Spans) {
    for (uint64_t I = S.Offset; I < S.Offset + S.Size && I < Size; ++I) Mask[I] = true;
  }
  return Mask;
}

std::string MaskedHex(const uint8_t* Data, uint64_t Size, const std::vector<bool>& Mask) {
  std::string R;
  R.reserve(2 * Size);
  for (uint64_t I = 0; I < Size; ++I) R += I < Mask.size() && Mask[I] ? std::string("**") : ToHex(Data + I, 1);
  return R;
}

std::string SecretSummary(const std::vector<SecretSpan>& Spans) {
  std::string R;
  uint64_t Hidden = 0;
  for (const SecretSpan& S : Spans) {
    R += (R.empty() ? "" : ", ") + S.Field + (S.Set ? " set" : " not set");
    Hidden += S.Size;
  }
  return R + " (" + std::to_string(Hidden) + " byte" + (Hidden == 1 ? "" : "s") + " hidden; --show-secrets shows them)";
}

std::string SecretRefusal(const std::string& Command, const std::string& Name, const std::vector<SecretSpan>& Spans,
                          const char* View) {
  if (Spans.empty()) return "";
  return Command + ": " + Name + " holds setup passwords; " + View + " shows them only with --show-secrets (" + Command + " " +
         Name + " shows the rest)";
}

}  // namespace vstool
