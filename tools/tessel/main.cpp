// tessel: the library's command-line tool.
#include <cstdio>
#include <cstring>
#include <string>

#include "tessel/tessel.h"

int RunDemo(const char* self, int argc, char** argv);

namespace {
void Usage() {
  std::printf("usage: tessel <command> [options]\n\n"
              "commands:\n"
              "  demo [--dir DIR]   write background and direct log lines and a crash dump\n"
              "                     of a child process, and print where each file went\n"
              "  version            print the library version\n");
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage();
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "demo") return RunDemo(argv[0], argc - 2, argv + 2);
  if (cmd == "version") {
    std::printf("KqTessel %s\n", tessel::ToUtf8(tessel::LibraryVersion()).c_str());
    return 0;
  }
  Usage();
  return 2;
}
