// Process entry of the zelvane executable.
#include <cstdio>

int main() {
  std::puts("zelvane 0.1.0");
  return 0;
}
