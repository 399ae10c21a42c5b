#include <cstdio>

int main() {
  std::fputs("korvel: the command line is not built yet\n", stderr);
  return 1;
}
