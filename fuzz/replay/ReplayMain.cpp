// Runs a fuzz target over the inputs kept in the repository, as the suite
// does: every file named, and every file in every directory named (in name
// order). A finding aborts, as under the fuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size);

int main(int Argc, char** Argv) {
  std::vector<std::filesystem::path> Inputs;
  for (int I = 1; I < Argc; ++I) {
    const std::filesystem::path P = Argv[I];
    if (std::filesystem::is_directory(P)) {
      for (const auto& E : std::filesystem::directory_iterator(P)) {
        if (E.is_regular_file()) Inputs.push_back(E.path());
      }
    } else if (std::filesystem::exists(P)) {
      Inputs.push_back(P);
    }
  }
  std::sort(Inputs.begin(), Inputs.end());
  for (const auto& P : Inputs) {
    std::ifstream In(P, std::ios::binary);
    const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
  }
  std::printf("replayed %zu inputs\n", Inputs.size());
  return Inputs.empty() ? 1 : 0;
}
