// The memory primitives a firmware build links into every driver image. Only
// the PE32+ image build uses this file; host builds take them from libc.
#include <stddef.h>

extern "C" {

void* memcpy(void* Dst, const void* Src, size_t Size) {
  auto* D = static_cast<volatile unsigned char*>(Dst);
  auto* S = static_cast<const unsigned char*>(Src);
  for (size_t I = 0; I < Size; ++I) D[I] = S[I];
  return Dst;
}

void* memmove(void* Dst, const void* Src, size_t Size) {
  auto* D = static_cast<volatile unsigned char*>(Dst);
  auto* S = static_cast<const unsigned char*>(Src);
  if (D < S) {
    for (size_t I = 0; I < Size; ++I) D[I] = S[I];
  } else {
    for (size_t I = Size; I > 0; --I) D[I - 1] = S[I - 1];
  }
  return Dst;
}

void* memset(void* Dst, int Value, size_t Size) {
  auto* D = static_cast<volatile unsigned char*>(Dst);
  for (size_t I = 0; I < Size; ++I) D[I] = static_cast<unsigned char>(Value);
  return Dst;
}

int memcmp(const void* A, const void* B, size_t Size) {
  auto* Pa = static_cast<const unsigned char*>(A);
  auto* Pb = static_cast<const unsigned char*>(B);
  for (size_t I = 0; I < Size; ++I) {
    if (Pa[I] != Pb[I]) return Pa[I] < Pb[I] ? -1 : 1;
  }
  return 0;
}

}
