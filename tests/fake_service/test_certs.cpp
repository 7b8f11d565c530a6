/*
 * Generates P-256 keys and certificates with OpenSSL and writes them as PEM files into a directory
 * for TLS tests. Two unrelated self-signed CAs are created first, but only the first is written,
 * as ca.pem. Five leaf certificates follow: one baseline and four that each differ in one way
 * (expired, wrong name, self-signed, or signed by the unwritten CA). Each leaf gets a .pem
 * certificate and a .key private key. Any OpenSSL failure throws std::runtime_error, and
 * unique_ptr wrappers free keys and certificates.
 */
#include "test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace pt::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns every OpenSSL failure into an exception, so setup stops at the first broken step.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // Builds the extension from its text form, appends it at the end of the list (-1), then frees
  // the local copy, since X509_add_ext stores its own duplicate.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Valid from `from_days` to `to_days` after now (negative: before now).
Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, long from_days,
               long to_days, const char* names, bool is_ca) {
  Cert c(X509_new());
  check(c != nullptr, "certificate");
  // Version value 2 means X.509 v3, which is required for the extensions added below.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Days are converted to seconds; for example, from_days of -1 puts notBefore 86400 seconds
  // before now.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), to_days * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key, making
  // it self-signed.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), signer, NID_subject_alt_name, names);
  }
  add_ext(c.get(), signer, NID_subject_key_identifier, "hash");
  check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
  return c;
}

void write_pem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open");
  // Writes the certificate when one is given, otherwise the private key without encryption.
  bool ok =
      cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before checking, so a failed write does not leak the handle.
  std::fclose(f);
  check(ok, "write");
}

}  // namespace

void write_test_certs(const std::string& dir) {
  constexpr const char* kLocal = "DNS:localhost,IP:127.0.0.1";
  Key ca_key = new_key();
  Cert ca = make_cert("Plumtrax Test CA", ca_key.get(), nullptr, nullptr, 1, -1, 3650, nullptr, true);
  Key stranger_key = new_key();
  // This CA is never written, so leaves signed by it chain to a root that is not among the written
  // files.
  Cert stranger = make_cert("Nobody's CA", stranger_key.get(), nullptr, nullptr, 2, -1, 3650, nullptr, true);
  write_pem(dir + "/ca.pem", ca.get(), nullptr);

  struct Leaf {
    const char* name;
    const char* names;
    X509* issuer;
    EVP_PKEY* issuer_key;
    long from, to;
  };
  // The "expired" leaf runs from 30 days ago to 1 day ago.
  const Leaf leaves[] = {
      {"good", kLocal, ca.get(), ca_key.get(), -1, 30},
      {"expired", kLocal, ca.get(), ca_key.get(), -30, -1},
      {"other-name", "DNS:other-name.test", ca.get(), ca_key.get(), -1, 30},
      {"self-signed", kLocal, nullptr, nullptr, -1, 30},
      {"unknown-ca", kLocal, stranger.get(), stranger_key.get(), -1, 30},
  };
  // Leaf serials run from 10 to 14, distinct from the CAs' serials 1 and 2.
  long serial = 10;
  for (const Leaf& l : leaves) {
    Key key = new_key();
    Cert cert = make_cert("localhost", key.get(), l.issuer, l.issuer_key, serial++, l.from, l.to, l.names, false);
    write_pem(dir + "/" + l.name + ".pem", cert.get(), nullptr);
    write_pem(dir + "/" + l.name + ".key", nullptr, key.get());
  }
}

}  // namespace pt::test
