// The test certificate authority on OpenSSL's C API; see test_ca.h.
#include "tests/fakes/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

namespace vorlen::fakes {

namespace {

[[noreturn]] void ca_failed(const char* what) {
  std::fprintf(stderr, "test certificate authority: %s failed\n", what);
  std::abort();
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) ca_failed("making a key");
  return Key(k, EVP_PKEY_free);
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) ca_failed("adding an extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` as `issuer`
// (itself when null).
Cert new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
              const std::string& alt_names = {}) {
  Cert c(X509_new(), X509_free);
  if (!c) ca_failed("making a certificate");
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) ca_failed("drawing a serial number");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Vorlen tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), signer, NID_subject_alt_name, alt_names.c_str());
    add_ext(c.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256())) ca_failed("signing");
  return c;
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_X509(bio.get(), cert)) ca_failed("writing a certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    ca_failed("writing a key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::filesystem::path temp_root() {
  if (const char* t = std::getenv("VORLEN_TEST_TMP")) return t;
  return std::filesystem::temp_directory_path();
}

}  // namespace

TestCa make_test_ca(const std::string& name, const std::vector<std::string>& hosts) {
  static std::atomic<int> counter{0};
  Key ca_key = new_key();
  Cert ca =
      new_cert(ca_key.get(), ("Vorlen test authority " + name).c_str(), nullptr, nullptr, true);
  Key server_key = new_key();
  std::string alt = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& h : hosts) alt += ",DNS:" + h;
  Cert server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), false, alt);

  TestCa out;
  out.ca_pem = pem_of(ca.get());
  out.server_cert_pem = pem_of(server.get());
  out.server_key_pem = pem_of(server_key.get());
  std::filesystem::path dir = temp_root();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  out.ca_file = dir / ("test-ca-" + name + "-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter++) + ".pem");
  std::ofstream f(out.ca_file, std::ios::binary | std::ios::trunc);
  f << out.ca_pem;
  if (!f) ca_failed("writing the authority's file");
  return out;
}

const TestCa& test_ca() {
  static const TestCa ca = make_test_ca("shared", {std::string(kTestPushHost)});
  return ca;
}

}  // namespace vorlen::fakes
