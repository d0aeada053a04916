/*
 * Turns JSON text into a tree of Value nodes by recursive descent and converts number literals on
 * request. Parse runs a Parser over the text, and the parser's position, line start and first
 * error message are shared by its methods. Each parsing method starts on the first byte of its
 * construct and, on success, leaves the position just after it; a false return means a message is
 * already recorded. Numbers stay in the tree as written, so range and precision matter only when a
 * getter converts them.
 */
#include "emu/Json.h"

#include "emu/HostText.h"

#include <cstdlib>
#include <limits>

namespace emu::json {

const char* TypeName(Type T) {
  switch (T) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "a boolean";
    case Type::Number:
      return "a number";
    case Type::String:
      return "a string";
    case Type::Array:
      return "an array";
    case Type::Object:
      return "an object";
  }
  return "?";
}

// A look at the characters is enough because ParseNumber stores only well-formed literals. The
// spelling decides, not the value: 1e3 and 2.0 are not integers here.
bool Value::IsInteger() const {
  return Kind_ == Type::Number && Text_.find_first_of(".eE") == std::string::npos;
}

// Any minus sign is refused, so -0 fails as well. *Out is written only on success.
bool Value::GetUint64(uint64_t* Out) const {
  if (!IsInteger() || Text_[0] == '-') return false;
  uint64_t V = 0;
  for (char C : Text_) {
    const uint64_t D = static_cast<uint64_t>(C - '0');
    // Tests for overflow before it can happen. With V = 1844674407370955161 the digit 5 still fits
    // and gives the largest uint64_t, while for 6 the bound drops to 1844674407370955160 and the
    // literal is refused.
    if (V > (std::numeric_limits<uint64_t>::max() - D) / 10) return false;
    V = V * 10 + D;
  }
  *Out = V;
  return true;
}

bool Value::GetInt64(int64_t* Out) const {
  if (!IsInteger()) return false;
  const bool Negative = Text_[0] == '-';
  uint64_t Magnitude = 0;
  for (size_t I = Negative ? 1 : 0; I < Text_.size(); ++I) {
    const uint64_t D = static_cast<uint64_t>(Text_[I] - '0');
    if (Magnitude > (std::numeric_limits<uint64_t>::max() - D) / 10) return false;
    Magnitude = Magnitude * 10 + D;
  }
  // The negative range reaches one further, to 2^63. The sign is applied by unsigned subtraction
  // from 0, so the smallest int64_t is produced without signed overflow.
  const uint64_t Limit = Negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (Magnitude > Limit) return false;
  *Out = Negative ? static_cast<int64_t>(0 - Magnitude) : static_cast<int64_t>(Magnitude);
  return true;
}

double Value::AsDouble() const { return Kind_ == Type::Number ? std::strtod(Text_.c_str(), nullptr) : 0.0; }

// Linear search; a value that is no object has no members and yields null. ParseObject runs it for
// each key, so parse time grows with the square of an object's member count.
const Value* Value::Find(std::string_view Key) const {
  for (const auto& [K, V] : Members_) {
    if (K == Key) return &V;
  }
  return nullptr;
}

// Works on a view, so the text must outlive the parser. An empty Error_ means that nothing has
// failed yet.
class Parser {
 public:
  explicit Parser(std::string_view Text) : S_(Text) {}

  bool Run(Value* Out, std::string* Error) {
    // The casts matter where char is signed: a raw 0xEF byte would be negative and never compare
    // equal.
    if (S_.size() >= 3 && static_cast<uint8_t>(S_[0]) == 0xEF && static_cast<uint8_t>(S_[1]) == 0xBB &&
        static_cast<uint8_t>(S_[2]) == 0xBF) {
      Fail("a byte order mark is not allowed");
    } else {
      SkipSpace();
      if (AtEnd()) {
        Fail("no value in the text");
      } else if (ParseValue(Out, 0)) {
        SkipSpace();
        if (!AtEnd()) Fail("unexpected text after the value");
      }
    }
    // Error_ decides the result, since text after a complete value is an error although ParseValue
    // succeeded.
    if (!Error_.empty()) {
      if (Error != nullptr) *Error = Error_;
      return false;
    }
    return true;
  }

 private:
  bool AtEnd() const { return Pos_ >= S_.size(); }
  char Peek() const { return S_[Pos_]; }

  size_t Line() const { return Line_; }
  size_t Column() const { return Pos_ - LineStart_ + 1; }

  // Keeps the first message only and returns false, so callers can fail in one statement. The
  // position is read now, so Pos_ must still be at the offending byte.
  bool Fail(const std::string& What) {
    if (Error_.empty()) Error_ = "line " + std::to_string(Line()) + ", column " + std::to_string(Column()) + ": " + What;
    return false;
  }

  // The only place where lines advance, which suffices because strings refuse raw newlines. CR
  // moves just the position, so CR LF counts as one line.
  void SkipSpace() {
    while (!AtEnd()) {
      const char C = Peek();
      if (C == '\n') {
        ++Pos_;
        ++Line_;
        LineStart_ = Pos_;
      } else if (C == ' ' || C == '\t' || C == '\r') {
        ++Pos_;
      } else {
        break;
      }
    }
  }

  // Near the end substr gives a shorter view, which compares unequal instead of reading past the
  // text. In "truex" the word matches and the x is refused by the caller's next check.
  bool Literal(std::string_view Word) {
    if (S_.substr(Pos_, Word.size()) != Word) return Fail("unexpected character");
    Pos_ += Word.size();
    return true;
  }

  std::string Describe(char C) const {
    const uint8_t U = static_cast<uint8_t>(C);
    if (U >= 0x21 && U < 0x7F) return std::string("'") + C + "'";
    char Buf[8];
    static const char Hex[] = "0123456789ABCDEF";
    Buf[0] = '0', Buf[1] = 'x', Buf[2] = Hex[U >> 4], Buf[3] = Hex[U & 15], Buf[4] = 0;
    return std::string("byte ") + Buf;
  }

  // Depth is the number of containers already open around this value; scalars do not add to it.
  // The caller has skipped whitespace, so the recorded position is the value's first byte.
  bool ParseValue(Value* Out, size_t Depth) {
    Out->Line_ = Line();
    Out->Column_ = Column();
    if (AtEnd()) return Fail("unexpected end of text, a value was expected");
    const char C = Peek();
    switch (C) {
      case '{':
        return ParseObject(Out, Depth + 1);
      case '[':
        return ParseArray(Out, Depth + 1);
      case '"':
        Out->Kind_ = Type::String;
        return ParseString(&Out->Text_);
      case 't':
        Out->Kind_ = Type::Bool;
        Out->Bool_ = true;
        return Literal("true");
      case 'f':
        Out->Kind_ = Type::Bool;
        Out->Bool_ = false;
        return Literal("false");
      case 'n':
        Out->Kind_ = Type::Null;
        return Literal("null");
      default:
        if (C == '-' || (C >= '0' && C <= '9')) return ParseNumber(Out);
        return Fail("unexpected " + Describe(C) + ", a value was expected");
    }
  }

  bool Digits() {
    const size_t Start = Pos_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++Pos_;
    return Pos_ != Start;
  }

  bool ParseNumber(Value* Out) {
    const size_t Start = Pos_;
    if (Peek() == '-') ++Pos_;
    // Can fail only after a minus sign, because ParseValue comes here on '-' or a digit.
    if (AtEnd() || Peek() < '0' || Peek() > '9') return Fail("a digit must follow '-'");
    // A leading zero must stand alone: 0.5 goes on to the fraction, 01 fails at the 1.
    if (Peek() == '0') {
      ++Pos_;
      if (!AtEnd() && Peek() >= '0' && Peek() <= '9') return Fail("a number may not have leading zeros");
    } else {
      Digits();
    }
    if (!AtEnd() && Peek() == '.') {
      ++Pos_;
      if (!Digits()) return Fail("a digit must follow the decimal point");
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++Pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++Pos_;
      if (!Digits()) return Fail("a digit must follow the exponent");
    }
    Out->Kind_ = Type::Number;
    Out->Text_.assign(S_.substr(Start, Pos_ - Start));
    return true;
  }

  bool Hex4(uint32_t* Out) {
    // Pos_ never passes the end, so the subtraction cannot wrap.
    if (S_.size() - Pos_ < 4) return Fail("\\u needs four hexadecimal digits");
    uint32_t V = 0;
    for (int K = 0; K < 4; ++K) {
      const char C = S_[Pos_];
      uint32_t D;
      if (C >= '0' && C <= '9') {
        D = static_cast<uint32_t>(C - '0');
      } else if (C >= 'a' && C <= 'f') {
        D = static_cast<uint32_t>(C - 'a' + 10);
      } else if (C >= 'A' && C <= 'F') {
        D = static_cast<uint32_t>(C - 'A' + 10);
      } else {
        return Fail("\\u needs four hexadecimal digits");
      }
      V = V * 16 + D;
      ++Pos_;
    }
    *Out = V;
    return true;
  }

  bool ParseString(std::string* Out) {
    ++Pos_;  // opening quote
    Out->clear();
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      const uint8_t C = static_cast<uint8_t>(Peek());
      if (C == '"') {
        ++Pos_;
        return true;
      }
      if (C < 0x20) return Fail("a control character must be escaped in a string");
      if (C == '\\') {
        ++Pos_;
        if (AtEnd()) return Fail("unterminated string");
        const char E = Peek();
        // The escape letter is consumed first so that Hex4 starts on its first digit; the default
        // case steps back to make the error column point at the letter.
        ++Pos_;
        switch (E) {
          case '"':
            *Out += '"';
            break;
          case '\\':
            *Out += '\\';
            break;
          case '/':
            *Out += '/';
            break;
          case 'b':
            *Out += '\b';
            break;
          case 'f':
            *Out += '\f';
            break;
          case 'n':
            *Out += '\n';
            break;
          case 'r':
            *Out += '\r';
            break;
          case 't':
            *Out += '\t';
            break;
          case 'u': {
            uint32_t Cp = 0;
            if (!Hex4(&Cp)) return false;
            if (Cp >= 0xDC00 && Cp <= 0xDFFF) return Fail("a low surrogate without a high surrogate before it");
            if (Cp >= 0xD800 && Cp <= 0xDBFF) {
              uint32_t Low = 0;
              if (S_.substr(Pos_, 2) != "\\u") return Fail("a high surrogate must be followed by a low surrogate");
              Pos_ += 2;
              if (!Hex4(&Low)) return false;
              if (Low < 0xDC00 || Low > 0xDFFF) return Fail("a high surrogate must be followed by a low surrogate");
              // Joins the ten payload bits of each half. For D83D and DE00 this is 0x10000 +
              // 0xF400 + 0x200 = 0x1F600.
              Cp = 0x10000 + ((Cp - 0xD800) << 10) + (Low - 0xDC00);
            }
            AppendUtf8(*Out, Cp);
            break;
          }
          default:
            --Pos_;
            return Fail("unknown escape \\" + std::string(1, E));
        }
        continue;
      }
      const size_t At = Pos_;
      uint32_t Cp = 0;
      // Decoding serves to validate and to find the character's length; the original bytes are
      // then copied unchanged.
      if (!DecodeUtf8(S_, &Pos_, &Cp)) return Fail("invalid UTF-8 in a string");
      Out->append(S_.substr(At, Pos_ - At));
    }
  }

  bool ParseArray(Value* Out, size_t Depth) {
    // Checked before recursing, which bounds the host stack: 64 nested containers pass, the 65th
    // fails.
    if (Depth > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    Out->Kind_ = Type::Array;
    ++Pos_;
    SkipSpace();
    // The empty array is handled before the loop, so a ']' at the start of a round can only follow
    // a comma.
    if (!AtEnd() && Peek() == ']') {
      ++Pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (!AtEnd() && Peek() == ']') return Fail("a trailing comma is not allowed");
      // The element is parsed in place. Its address stays valid because the recursion grows only
      // the element's own contents.
      Out->Items_.emplace_back();
      if (!ParseValue(&Out->Items_.back(), Depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("unterminated array");
      if (Peek() == ',') {
        ++Pos_;
        continue;
      }
      if (Peek() == ']') {
        ++Pos_;
        return true;
      }
      return Fail("expected ',' or ']' in an array, found " + Describe(Peek()));
    }
  }

  bool ParseObject(Value* Out, size_t Depth) {
    if (Depth > kMaxDepth) return Fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    Out->Kind_ = Type::Object;
    ++Pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++Pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Fail("unterminated object");
      if (Peek() == '}') return Fail("a trailing comma is not allowed");
      if (Peek() != '"') return Fail("expected a string key in an object, found " + Describe(Peek()));
      // Saved because ParseString moves past the key, and a duplicate is reported where the key
      // begins.
      const size_t KeyLine = Line(), KeyColumn = Column();
      std::string Key;
      if (!ParseString(&Key)) return false;
      if (Out->Find(Key) != nullptr) {
        Error_ = "line " + std::to_string(KeyLine) + ", column " + std::to_string(KeyColumn) + ": duplicate key \"" +
                 Key + "\"";
        return false;
      }
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail("expected ':' after an object key");
      ++Pos_;
      SkipSpace();
      Out->Members_.emplace_back(std::move(Key), Value{});
      if (!ParseValue(&Out->Members_.back().second, Depth)) return false;
      SkipSpace();
      if (AtEnd()) return Fail("unterminated object");
      if (Peek() == ',') {
        ++Pos_;
        continue;
      }
      if (Peek() == '}') {
        ++Pos_;
        return true;
      }
      return Fail("expected ',' or '}' in an object, found " + Describe(Peek()));
    }
  }

  std::string_view S_;
  size_t Pos_ = 0;
  size_t Line_ = 1;
  // Offset of the current line's first byte; Column() subtracts it from Pos_ and adds 1.
  size_t LineStart_ = 0;
  std::string Error_;
};

// Parses into a local value, so *Out keeps its old contents on failure. With a null Out the text
// is only validated.
bool Parse(std::string_view Text, Value* Out, std::string* Error) {
  Value V;
  Parser P(Text);
  if (!P.Run(&V, Error)) return false;
  if (Out != nullptr) *Out = std::move(V);
  return true;
}

}  // namespace emu::json
