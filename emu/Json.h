// A small, strict JSON reader (RFC 8259) for platform descriptions.
//
// Strict means: exactly one value with only whitespace (space, tab, LF, CR)
// around it; no comments, trailing commas, single quotes, leading zeros,
// leading '+', NaN/Infinity, or byte order mark; strings must be valid UTF-8
// without raw control characters, escapes are the eight short ones and \uXXXX
// with surrogates properly paired; an object may not repeat a key; nesting is
// bounded (kMaxDepth). Errors name the line and column (both 1-based, columns
// counted in bytes) where the text went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/HostText.h"

namespace emu::json {

enum class Type { Null, Bool, Number, String, Array, Object };
const char* TypeName(Type T);

constexpr size_t kMaxDepth = 64;

class Value {
 public:
  Type Kind() const { return Kind_; }
  bool Is(Type T) const { return Kind_ == T; }

  bool AsBool() const { return Bool_; }
  // String: the decoded contents (UTF-8). Number: the literal as written.
  const std::string& Text() const { return Text_; }
  // Numbers: integer forms succeed only for a literal without fraction or
  // exponent whose value fits the type.
  bool IsInteger() const;
  bool GetInt64(int64_t* Out) const;
  bool GetUint64(uint64_t* Out) const;
  double AsDouble() const;

  const std::vector<Value>& Items() const { return Items_; }
  // Members in document order.
  const std::vector<std::pair<std::string, Value>>& Members() const { return Members_; }
  // Member by key; null when absent (or not an object).
  const Value* Find(std::string_view Key) const;

  // Where the value starts in the text.
  size_t Line() const { return Line_; }
  size_t Column() const { return Column_; }

 private:
  friend class Parser;
  Type Kind_ = Type::Null;
  bool Bool_ = false;
  std::string Text_;
  std::vector<Value> Items_;
  std::vector<std::pair<std::string, Value>> Members_;
  size_t Line_ = 1;
  size_t Column_ = 1;
};

// False with *Error = "line L, column C: what" on malformed text.
bool Parse(std::string_view Text, Value* Out, std::string* Error);

// UTF-8 (as Parse leaves it) to UTF-16: emu/HostText.h.
using emu::Utf8ToUtf16;

}  // namespace emu::json
