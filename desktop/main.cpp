// The program's entry. For now it only reports that it started; the opening
// of the settlement and the window come with their components.
#include <cstdio>

int main() {
  std::printf("dunmir: starting\n");
  return 0;
}
