// Certificates for the tests' TLS servers, made afresh for each run: a test CA that only the
// tests trust, and server certificates that pass or fail its checks in the usual ways.
#pragma once

#include <string>

namespace pt::test {

// Writes into `dir` (which must exist), each certificate with its key beside it:
//   ca.pem                      the test CA
//   good.pem, good.key          for localhost and 127.0.0.1, signed by the CA, valid now
//   expired.pem, expired.key    the same names, signed by the CA, expired yesterday
//   other-name.pem, .key        signed by the CA, for other-name.test only
//   self-signed.pem, .key       for localhost and 127.0.0.1, signed by itself
//   unknown-ca.pem, .key        for localhost and 127.0.0.1, signed by a CA nobody trusts
// Throws std::runtime_error when OpenSSL fails.
void write_test_certs(const std::string& dir);

}  // namespace pt::test
