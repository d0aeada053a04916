// Reads a fuzz input as a stream of little-endian fields; past the end every
// read yields zeros, so a short input is still a complete (if dull) case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzzinput {

class Reader {
 public:
  Reader(const uint8_t* Data, size_t Size) : P_(Data), N_(Size) {}
  bool Empty() const { return N_ == 0; }
  uint8_t U8() {
    if (N_ == 0) return 0;
    --N_;
    return *P_++;
  }
  // Operands of one expression are unsequenced (gcc and clang order them
  // differently, so a finding would not replay): every read is its own statement.
  uint16_t U16() {
    const uint16_t Lo = U8();
    return static_cast<uint16_t>(Lo | (U8() << 8));
  }
  uint32_t U24() {
    const uint32_t Lo = U16();
    return Lo | (static_cast<uint32_t>(U8()) << 16);
  }
  uint32_t U32() {
    const uint32_t Lo = U16();
    return Lo | (static_cast<uint32_t>(U16()) << 16);
  }
  std::vector<uint8_t> Take(size_t N) {
    std::vector<uint8_t> B;
    for (size_t I = 0; I < N; ++I) B.push_back(U8());
    return B;
  }

 private:
  const uint8_t* P_;
  size_t N_;
};

}  // namespace fuzzinput
