/*
 * Checks how SecureChannel::VerifyMachineCertificate judges a PEM file by its issuer name and what
 * it logs on the way. Generated cases build a certificate in memory, write it into a TempDir, open
 * a LogCapture and then call the verifier with the path and the wanted domain. Stored certificates
 * cover the configured service domain, and unreadable, oversized or absent input covers the
 * refusals that do not depend on the issuer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "BuildConfig.h"
#include "log/testing/LogCapture.h"
#include "net/SecureChannel.h"
#include "net/testing/TempDir.h"
#include "net/testing/TlsTestServer.h"

namespace {

using NameEntries = std::vector<std::pair<std::string, std::string>>;

// A PEM certificate whose issuer name holds entries (short name, value) in order, padded with
// blank lines to padTo bytes.
std::string CertificateWithIssuer(const NameEntries& issuer, size_t padTo = 0) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  // The name still belongs to the certificate: entries added through this pointer change it in
  // place, and it must not be freed.
  X509_NAME* name = X509_get_issuer_name(certificate.get());
  for (const auto& [type, value] : issuer) {
    // Length -1 takes the value up to its terminating zero; position -1 with set 0 appends it as a
    // separate part of the name, which keeps the list's order.
    X509_NAME_add_entry_by_txt(name, type.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("client"), -1, -1, 0);
  X509_set_pubkey(certificate.get(), key.get());
  // Signing comes last because the signature covers the names, dates and key set above. The
  // certificate's own key signs it, whatever issuer it claims.
  X509_sign(certificate.get(), key.get(), EVP_sha256());

  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), certificate.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
  // copied by length while out still exists.
  const long length = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, static_cast<size_t>(length));
  // Newlines after the END line leave the certificate readable and change just the file size: a
  // PEM of 600 bytes with padTo 20000 gets 19400 of them.
  if (pem.size() < padTo) pem.append(padTo - pem.size(), '\n');
  return pem;
}

// The table fixes the comparison: letter case is ignored and deeper labels in front are allowed,
// but an empty label or a trailing dot spoils the match. An organization entry alone does not
// count, even when it equals the domain.
TEST(VerifyMachineCertificate, IssuerCommonNameMustLieUnderTheDomain) {
  const std::string domain = "brisolt.test";
  struct Case {
    NameEntries issuer;
    bool matches;
  } cases[] = {
      {{{"O", "Brisolt"}, {"CN", "machine-ca.brisolt.test"}}, true},
      {{{"CN", "a.b.c.brisolt.test"}}, true},
      {{{"CN", "brisolt.test"}}, true},
      {{{"CN", "CA.Brisolt.TEST"}}, true},
      // Only the last two labels are examined.
      {{{"CN", "Any Name!.brisolt.test"}}, true},
      {{{"CN", "other.example"}, {"CN", "ca.brisolt.test"}}, true},
      {{{"CN", "brisolt"}}, false},
      {{{"CN", "ca.brisolt..test"}}, false},
      {{{"CN", "ca.bris_olt.test"}}, false},
      {{{"CN", "ca.brisolt.test."}}, false},
      {{{"CN", "ca.brisolt.example"}}, false},
      {{{"CN", ".test"}}, false},
      // A suffix that is not a whole label is not the domain.
      {{{"CN", "ca.olt.test"}}, false},
      {{{"O", "brisolt.test"}}, false},
      {{{"CN", ""}}, false},
  };
  for (const Case& c : cases) {
    // The last issuer value names the case in failure output, so an issuer list here must not be
    // empty.
    const std::string label = c.issuer.back().second;
    SCOPED_TRACE(label);
    TempDir dir;
    dir.Write("cert.pem", CertificateWithIssuer(c.issuer));
    LogCapture capture(/*debugMode=*/true);
    EXPECT_EQ(SecureChannel::VerifyMachineCertificate(dir.Path("cert.pem"), domain), c.matches);
    // The level and the newline are part of the expected text, so the right verdict logged at
    // another level fails too.
    EXPECT_TRUE(capture.Contains(c.matches
                                     ? " INFO: verifying certificate: Domain matches.\n"
                                     : " ERROR: verifying certificate: Domain doesn't match.\n"));
  }
}

// From ca.eng.brisolt.test the verifier must report brisolt.test, the last two labels, as the
// domain found.
TEST(VerifyMachineCertificate, LogsWhatItFoundInTheIssuer) {
  TempDir dir;
  dir.Write("cert.pem",
            CertificateWithIssuer({{"O", "Brisolt Ltd"}, {"CN", "ca.eng.brisolt.test"}}));
  LogCapture capture(/*debugMode=*/true);
  EXPECT_TRUE(SecureChannel::VerifyMachineCertificate(dir.Path("cert.pem"), "brisolt.test"));
  for (const char* line : {
           " DEBUG: verifying certificate: issuer : /O=Brisolt Ltd/CN=ca.eng.brisolt.test\n",
           " DEBUG: verifying certificate: Organization Name : Brisolt Ltd\n",
           " DEBUG: verifying certificate: Common Name : ca.eng.brisolt.test\n",
           " DEBUG: verifying certificate: Domain Name in Common Name : brisolt.test\n",
       }) {
    EXPECT_TRUE(capture.Contains(line)) << line;
  }
}

// The verdicts depend on BQ_SERVICE_DOMAIN: a build with another domain needs a
// specific_client.pem whose issuer fits it.
TEST(VerifyMachineCertificate, TestPkiClientCertificates) {
  EXPECT_TRUE(SecureChannel::VerifyMachineCertificate(TestDataPath("specific_client.pem"),
                                                      BQ_SERVICE_DOMAIN));
  EXPECT_FALSE(SecureChannel::VerifyMachineCertificate(TestDataPath("outside_client.pem"),
                                                       BQ_SERVICE_DOMAIN));
  EXPECT_FALSE(SecureChannel::VerifyMachineCertificate(TestDataPath("generic_client.pem"),
                                                       BQ_SERVICE_DOMAIN));
}

// Both padded files name the same matching issuer, so the one byte between 20000 and 20001
// decides. The last two rows keep one argument valid while the other is empty.
TEST(VerifyMachineCertificate, FileProblemsFailWithTheirLine) {
  TempDir dir;
  const NameEntries issuer = {{"CN", "ca.brisolt.test"}};
  dir.Write("20000.pem", CertificateWithIssuer(issuer, 20000));
  dir.Write("20001.pem", CertificateWithIssuer(issuer, 20001));
  dir.Write("empty.pem", "");
  dir.Write("text.pem", "not a certificate\n");
  struct Case {
    std::string path;
    std::string domain;
    bool matches;
    // May be just the start of a log line: rows that end at the path leave what follows it
    // unchecked.
    std::string line;
  } cases[] = {
      {dir.Path("20000.pem"), "brisolt.test", true,
       " DEBUG: verifying certificate: 20000 bytes are read from file (" + dir.Path("20000.pem") +
           ")\n"},
      {dir.Path("20001.pem"), "brisolt.test", false,
       " ERROR: verifying certificate: The size of the file (" + dir.Path("20001.pem") +
           ") seems to be too big : 20001\n"},
      {dir.Path("empty.pem"), "brisolt.test", false,
       " ERROR: verifying certificate: failed to get file size of the file (" +
           dir.Path("empty.pem")},
      {dir.Path("missing.pem"), "brisolt.test", false,
       " ERROR: verifying certificate: failed to open the file (" + dir.Path("missing.pem") +
           ") (Error No such file or directory)\n"},
      {dir.Path("text.pem"), "brisolt.test", false,
       " ERROR: verifying certificate: failed to read certificate in PEM format from the file (" +
           dir.Path("text.pem")},
      {dir.path(), "brisolt.test", false,
       " ERROR: verifying certificate: failed to read data from the file (" + dir.path()},
      {"", "brisolt.test", false, " ERROR: verifying certificate: Invalid File Name\n"},
      {dir.Path("20000.pem"), "", false, " ERROR: verifying certificate: Invalid Host Address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture capture(/*debugMode=*/true);
    EXPECT_EQ(SecureChannel::VerifyMachineCertificate(c.path, c.domain), c.matches);
    EXPECT_TRUE(capture.Contains(c.line)) << capture.Text();
  }
}

}  // namespace
