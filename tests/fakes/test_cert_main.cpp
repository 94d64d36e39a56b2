// Writes a fresh test authority and a server certificate for one host name,
// for stand-ins outside the C++ tests (the end-to-end test's TLS front):
//
//   vorlen_test_cert <folder> <host>
//
// leaves ca.pem, server.pem and server-key.pem in <folder>.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tests/fakes/test_ca.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorlen_test_cert <folder> <host>\n";
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto ca = vorlen::fakes::make_test_ca("front", {argv[2]});
  std::ofstream(dir / "ca.pem") << ca.ca_pem;
  std::ofstream(dir / "server.pem") << ca.server_cert_pem;
  std::ofstream(dir / "server-key.pem") << ca.server_key_pem;
  std::filesystem::remove(ca.ca_file);
  return 0;
}
