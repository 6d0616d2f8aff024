// zelvane-devserver: the local stand-in for the hosted service.
#include <cstdio>

int main() {
  std::puts("zelvane-devserver");
  return 0;
}
