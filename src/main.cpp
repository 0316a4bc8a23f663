// Command line of the vireo binary: run the server, or the accounts tool.
#include <cstdio>

int main(int argc, char** argv) {
  std::fprintf(stderr, "vireo: not yet runnable\n");
  return 1;
}
