// The varstore tool as a shell runs it: every Run is one invocation (one
// boot) on an image in a temporary folder of its own; the fixture creates
// v.img there first. Ok() runs a command that must succeed silently on
// standard error and returns its output.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu/Json.h"
#include "tools/lib/VarstoreCli.h"

namespace tooltest {


namespace fs = std::filesystem;

struct RunResult {
  int Code;
  std::string Out;
  std::string Err;
};

inline std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> R;
  std::stringstream S(Text);
  std::string L;
  while (std::getline(S, L)) R.push_back(L);
  return R;
}

inline emu::json::Value ParseJson(const std::string& Text) {
  emu::json::Value V;
  std::string Error;
  EXPECT_TRUE(emu::json::Parse(Text, &V, &Error)) << Error << "\n" << Text;
  return V;
}

inline std::string Str(const emu::json::Value& Obj, const char* Key) {
  const emu::json::Value* V = Obj.Find(Key);
  return V && V->Is(emu::json::Type::String) ? V->Text() : std::string("<missing ") + Key + ">";
}

inline uint64_t Num(const emu::json::Value& Obj, const char* Key) {
  const emu::json::Value* V = Obj.Find(Key);
  uint64_t N = ~0ULL;
  if (!V || !V->GetUint64(&N)) ADD_FAILURE() << "no number " << Key;
  return N;
}

inline const emu::json::Value* FindRecord(const emu::json::Value& Store, const std::string& Name, const std::string& State) {
  for (const emu::json::Value& R : Store.Find("records")->Items()) {
    if (Str(R, "state") == State && (Name.empty() || Str(R, "name") == Name)) return &R;
  }
  return nullptr;
}

class VarstoreTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* Info = ::testing::UnitTest::GetInstance()->current_test_info();
    Dir_ = fs::temp_directory_path() /
           ("varstore-tool-" + std::to_string(getpid()) + "-" + Info->test_suite_name() + "-" + Info->name());
    fs::remove_all(Dir_);
    fs::create_directories(Dir_);
    Image_ = (Dir_ / "v.img").string();
    // Only the default image is made on first use: a named one is created.
    Ok({"create"});
  }
  void TearDown() override { fs::remove_all(Dir_); }

  RunResult Run(std::vector<std::string> Args, const std::string& Stdin = "") {
    Args.insert(Args.begin(), {"--image", Image_});
    std::istringstream In(Stdin);
    std::ostringstream Out, Err;
    int Code = vstool::RunVarstore(Args, In, Out, Err);
    return {Code, Out.str(), Err.str()};
  }
  // A run that must succeed; returns its output.
  std::string Ok(std::vector<std::string> Args, const std::string& Stdin = "") {
    RunResult R = Run(Args, Stdin);
    EXPECT_EQ(R.Code, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    return R.Out;
  }
  // A run that must succeed on a one-area store with a writing command: its
  // standard error is the one warning line; returns its output.
  std::string OkOneArea(std::vector<std::string> Args, const std::string& Stdin = "") {
    RunResult R = Run(Args, Stdin);
    EXPECT_EQ(R.Code, 0) << R.Err;
    EXPECT_EQ(R.Err, kOneAreaWarning);
    return R.Out;
  }
  static constexpr const char* kOneAreaWarning =
      "varstore: warning: one-area store: a power cut during a rebuild or defaults reset loses variables; use two areas "
      "(create --areas 2)\n";
  std::string File(const std::string& Name, const std::string& Content) {
    std::string P = (Dir_ / Name).string();
    std::ofstream(P, std::ios::binary) << Content;
    return P;
  }
  static std::vector<uint8_t> BytesOf(const std::string& Path) {
    std::ifstream F(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>()};
  }
  std::vector<uint8_t> ImageBytes() { return BytesOf(Image_); }

  fs::path Dir_;
  std::string Image_;
};

}  // namespace tooltest
