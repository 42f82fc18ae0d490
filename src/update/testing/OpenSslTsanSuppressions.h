// Test support: include in exactly one file of a test program that runs a POCO HTTPS server.
//
// POCO's HTTPS server hands each connection's TLS object from the accepting thread to a worker.
// OpenSSL is not built for ThreadSanitizer and its stacks end inside libssl/libcrypto, where the
// hand-off's ordering cannot be seen: reports that lie wholly in those libraries are passed over
// in such a test program only (the client's own TLS channel is checked without this).
#ifndef BQCLI_UPDATE_TESTING_OPENSSL_TSAN_SUPPRESSIONS_H_
#define BQCLI_UPDATE_TESTING_OPENSSL_TSAN_SUPPRESSIONS_H_

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libssl.so\nrace:libcrypto.so\n";
}
#endif

#endif  // BQCLI_UPDATE_TESTING_OPENSSL_TSAN_SUPPRESSIONS_H_
