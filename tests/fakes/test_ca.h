// A certificate authority made at test time, so that the loopback fakes can
// speak TLS without a key or certificate kept in the repository.
//
// `test_ca()` is made once per test process: a P-256 authority and a server
// certificate it signed for 127.0.0.1, ::1, localhost and the push service's
// stand-in name (tests resolve it to the loopback). Clients under test
// trust it through `ca_file`; anything else (the system's store, curl's
// defaults) rejects it, which is what a test of a wrong authority wants.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::fakes {

struct TestCa {
  std::string ca_pem;             // the authority's certificate
  std::string server_cert_pem;    // for 127.0.0.1, ::1 and localhost
  std::string server_key_pem;     // the server certificate's private key
  std::filesystem::path ca_file;  // `ca_pem` written to a file of its own
};

// A name the push tests give their loopback push service.
inline constexpr std::string_view kTestPushHost = "push.example";

// The process's shared authority; made on first use. Aborts the test
// program when OpenSSL cannot make it (nothing else could be tested then).
const TestCa& test_ca();

// A fresh, unrelated authority (for tests of a certificate nobody trusts).
// `name` goes into the authority's common name and its file's name.
// The server certificate also names `hosts`.
TestCa make_test_ca(const std::string& name, const std::vector<std::string>& hosts = {});

}  // namespace vorlen::fakes
