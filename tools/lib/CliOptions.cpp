#include "tools/lib/CliOptions.h"

#include <cctype>

#include "tools/lib/VarstoreCli.h"

namespace vstool {

bool ParseOptions(const std::vector<std::string>& Args, const OptSpec& Spec, Parsed* Out, std::string* Error) {
  bool OnlyPositional = false;
  for (size_t I = 0; I < Args.size(); ++I) {
    std::string A = Args[I];
    if (OnlyPositional || A.size() < 2 || A[0] != '-' || (A[1] != '-' && std::isdigit(static_cast<unsigned char>(A[1])))) {
      Out->Positional.push_back(A);
      continue;
    }
    if (A == "--") {
      OnlyPositional = true;
      continue;
    }
    auto S = Spec.Short.find(A);
    if (S != Spec.Short.end()) A = S->second;
    std::string Value;
    bool HasValue = false;
    size_t Eq = A.find('=');
    if (A.rfind("--", 0) == 0 && Eq != std::string::npos) {
      Value = A.substr(Eq + 1);
      A = A.substr(0, Eq);
      HasValue = true;
    }
    if (Spec.Flags.count(A)) {
      if (HasValue) {
        *Error = "option " + A + " takes no value";
        return false;
      }
      Out->Flags.insert(A);
    } else if (Spec.Valued.count(A)) {
      if (!HasValue) {
        if (I + 1 >= Args.size()) {
          *Error = "option " + A + " needs a value";
          return false;
        }
        Value = Args[++I];
      }
      Out->Values[A] = Value;
    } else {
      *Error = "unknown option " + A;
      return false;
    }
  }
  return true;
}

bool SplitLine(std::string_view Line, std::vector<std::string>* Words, std::string* Error) {
  Words->clear();
  size_t I = 0;
  while (I < Line.size()) {
    while (I < Line.size() && (Line[I] == ' ' || Line[I] == '\t' || Line[I] == '\r')) ++I;
    if (I >= Line.size() || Line[I] == '#') break;
    std::string W;
    while (I < Line.size() && Line[I] != ' ' && Line[I] != '\t' && Line[I] != '\r') {
      char C = Line[I];
      if (C == '\'') {
        size_t End = Line.find('\'', I + 1);
        if (End == std::string_view::npos) {
          *Error = "unterminated ' quote";
          return false;
        }
        W.append(Line.substr(I + 1, End - I - 1));
        I = End + 1;
      } else if (C == '"') {
        ++I;
        bool Closed = false;
        while (I < Line.size()) {
          char D = Line[I++];
          if (D == '"') {
            Closed = true;
            break;
          }
          if (D == '\\' && I < Line.size()) {
            char X = Line[I++];
            W += X == 'n' ? '\n' : X == 't' ? '\t' : X;
          } else {
            W += D;
          }
        }
        if (!Closed) {
          *Error = "unterminated \" quote";
          return false;
        }
      } else {
        W += C;
        ++I;
      }
    }
    Words->push_back(W);
  }
  return true;
}

}  // namespace vstool
