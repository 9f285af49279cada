#include <cstdio>

int main() {
  std::puts("tavro-vestrano 0.2.1");
  return 0;
}
