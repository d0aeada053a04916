// Where the tests find the driver images the build made.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace imagetest {

inline std::string ImagePath(const char* Name) {
#ifdef VARSTORE_IMAGE_DIR
  const std::string P = std::string(VARSTORE_IMAGE_DIR) + "/" + Name;
  if (std::filesystem::exists(P)) return P;
#endif
  return {};
}

}  // namespace imagetest

// Declares Var as the image's path, or skips when the build made no images
// (no clang or lld-link).
#define IMAGE_OR_SKIP(Var, Name)                                              \
  const std::string Var = imagetest::ImagePath(Name);                         \
  if (Var.empty()) GTEST_SKIP() << Name << " not built (needs clang and lld-link)"
