// varstore: the command-line front of the emulated platform (tools/lib/VarstoreCli.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/lib/VarstoreCli.h"

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  return vstool::RunVarstore(Args, std::cin, std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
}
