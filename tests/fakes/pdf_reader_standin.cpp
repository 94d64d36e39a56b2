// A stand-in for pdftotext in the tests of the PDF reader's bounds. Called
// as pdftotext is ("-enc", "UTF-8", the file, "-"), it takes its orders from
// the file it is given to read: "%PDF-standin <how> <MiB>", where <how> is
// "touch" (allocate that much and write to every page of it) or "map"
// (reserve that much address space and touch none of it). It prints
// "allocated <MiB> MiB" when it got what it asked for, and fails when it
// did not.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::ifstream file(argv[3]);
  std::string magic, how;
  unsigned long mib = 0;
  if (!(file >> magic >> how >> mib) || magic != "%PDF-standin") return 2;
  constexpr std::size_t kMiB = 1u << 20;
  if (how == "touch") {
    for (unsigned long i = 0; i < mib; ++i) {
      char* block = static_cast<char*>(std::malloc(kMiB));
      if (!block) return 1;
      std::memset(block, 1, kMiB);
    }
  } else if (how == "map") {
    void* room = ::mmap(nullptr, mib * kMiB, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return 1;
  } else {
    return 2;
  }
  std::printf("allocated %lu MiB\n", mib);
  return 0;
}
