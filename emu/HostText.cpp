#include "emu/HostText.h"

#include <cstdio>
#include <cstring>

namespace emu {

namespace {

struct StatusEntry {
  EFI_STATUS Status;
  const char* Name;
};
constexpr StatusEntry kStatuses[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
};

}  // namespace

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::optional<uint64_t> ParseUnsigned(std::string_view Text) {
  int Base = 10;
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Text.remove_prefix(2);
    Base = 16;
  }
  if (Text.empty()) return std::nullopt;
  uint64_t V = 0;
  for (char C : Text) {
    const int D = HexDigit(C);
    if (D < 0 || D >= Base) return std::nullopt;
    if (V > (~0ULL - static_cast<uint64_t>(D)) / static_cast<uint64_t>(Base)) return std::nullopt;
    V = V * static_cast<uint64_t>(Base) + static_cast<uint64_t>(D);
  }
  return V;
}

bool ParseHexBytes(std::string_view Text, std::vector<uint8_t>* Out, std::string_view Separators, bool AllowPrefix) {
  if (AllowPrefix && Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) Text.remove_prefix(2);
  std::vector<uint8_t> R;
  int Pending = -1;
  for (char C : Text) {
    if (Separators.find(C) != std::string_view::npos) {
      if (Pending >= 0) return false;  // separators only between whole bytes
      continue;
    }
    const int D = HexDigit(C);
    if (D < 0) return false;
    if (Pending < 0) {
      Pending = D;
    } else {
      R.push_back(static_cast<uint8_t>(Pending << 4 | D));
      Pending = -1;
    }
  }
  if (Pending >= 0) return false;
  *Out = std::move(R);
  return true;
}

std::string ToHex(const uint8_t* Data, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  std::string R;
  R.reserve(Size * 2);
  for (size_t I = 0; I < Size; ++I) {
    R += Digits[Data[I] >> 4];
    R += Digits[Data[I] & 15];
  }
  return R;
}

std::string Hex(uint64_t Value, int Digits) {
  char B[32];
  std::snprintf(B, sizeof B, "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return B;
}

std::string FormatGuid(const EFI_GUID& G) {
  char Buf[40];
  std::snprintf(Buf, sizeof(Buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Buf;
}

bool ParseGuid(std::string_view T, EFI_GUID* Out) {
  if (T.size() == 38 && T.front() == '{' && T.back() == '}') T = T.substr(1, 36);
  if (T.size() != 36) return false;
  uint8_t Bytes[16];
  size_t B = 0;
  for (size_t I = 0; I < 36;) {
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      if (T[I] != '-') return false;
      ++I;
      continue;
    }
    const int Hi = HexDigit(T[I]), Lo = HexDigit(T[I + 1]);
    if (Hi < 0 || Lo < 0) return false;
    Bytes[B++] = static_cast<uint8_t>(Hi << 4 | Lo);
    I += 2;
  }
  // Registry text is big-endian in its first three fields.
  EFI_GUID G;
  G.Data1 = static_cast<uint32_t>(Bytes[0]) << 24 | static_cast<uint32_t>(Bytes[1]) << 16 |
            static_cast<uint32_t>(Bytes[2]) << 8 | Bytes[3];
  G.Data2 = static_cast<uint16_t>(Bytes[4] << 8 | Bytes[5]);
  G.Data3 = static_cast<uint16_t>(Bytes[6] << 8 | Bytes[7]);
  std::memcpy(G.Data4, Bytes + 8, 8);
  *Out = G;
  return true;
}

const char* StatusName(EFI_STATUS Status) {
  for (const auto& E : kStatuses) {
    if (E.Status == Status) return E.Name;
  }
  return nullptr;
}

bool ParseStatusName(std::string_view Name, EFI_STATUS* Out) {
  for (const auto& E : kStatuses) {
    if (Name == E.Name) {
      *Out = E.Status;
      return true;
    }
  }
  return false;
}

void AppendUtf8(std::string& Out, uint32_t Cp) {
  if (Cp < 0x80) {
    Out += static_cast<char>(Cp);
  } else if (Cp < 0x800) {
    Out += static_cast<char>(0xC0 | (Cp >> 6));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else if (Cp < 0x10000) {
    Out += static_cast<char>(0xE0 | (Cp >> 12));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Cp >> 18));
    Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at S[*I]; false (and *I unchanged) when it is
// malformed, overlong, a surrogate or beyond U+10FFFF.
bool DecodeUtf8(std::string_view S, size_t* I, uint32_t* Cp) {
  const auto B = [&](size_t K) { return static_cast<uint8_t>(S[*I + K]); };
  const uint8_t Lead = B(0);
  size_t Length;
  uint32_t V;
  uint32_t Min;
  if (Lead < 0x80) {
    *Cp = Lead;
    ++*I;
    return true;
  } else if ((Lead & 0xE0) == 0xC0) {
    Length = 2, V = Lead & 0x1F, Min = 0x80;
  } else if ((Lead & 0xF0) == 0xE0) {
    Length = 3, V = Lead & 0x0F, Min = 0x800;
  } else if ((Lead & 0xF8) == 0xF0) {
    Length = 4, V = Lead & 0x07, Min = 0x10000;
  } else {
    return false;
  }
  if (S.size() - *I < Length) return false;
  for (size_t K = 1; K < Length; ++K) {
    if ((B(K) & 0xC0) != 0x80) return false;
    V = (V << 6) | (B(K) & 0x3F);
  }
  if (V < Min || V > 0x10FFFF || (V >= 0xD800 && V <= 0xDFFF)) return false;
  *Cp = V;
  *I += Length;
  return true;
}

bool Utf8ToUtf16(std::string_view In, std::u16string* Out) {
  std::u16string R;
  size_t I = 0;
  while (I < In.size()) {
    uint32_t Cp = 0;
    if (!DecodeUtf8(In, &I, &Cp)) return false;
    if (Cp >= 0x10000) {
      Cp -= 0x10000;
      R += static_cast<char16_t>(0xD800 + (Cp >> 10));
      R += static_cast<char16_t>(0xDC00 + (Cp & 0x3FF));
    } else {
      R += static_cast<char16_t>(Cp);
    }
  }
  *Out = std::move(R);
  return true;
}

std::optional<std::u16string> Utf8ToUcs2(std::string_view Text) {
  std::u16string R;
  size_t I = 0;
  while (I < Text.size()) {
    uint32_t Cp = 0;
    if (!DecodeUtf8(Text, &I, &Cp) || Cp > 0xFFFF) return std::nullopt;
    R += static_cast<char16_t>(Cp);
  }
  return R;
}

std::string Ucs2ToUtf8(std::u16string_view Text) {
  std::string R;
  for (char16_t C : Text) AppendUtf8(R, (C >= 0xD800 && C <= 0xDFFF) ? 0xFFFDu : C);
  return R;
}

}  // namespace emu
