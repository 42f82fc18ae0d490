// SecureChannel::VerifyMachineCertificate: whether the machine-specific client certificate was
// issued under the service domain, which decides whether the channel presents it.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "log/Logger.h"
#include "net/SecureChannel.h"

namespace {

constexpr off_t MAX_CERTIFICATE_FILE_BYTES = 20000;

// Closes the file on every way out of ReadCertificateFile. Copying is deleted because two owners
// would close the same descriptor number twice.
struct Descriptor {
  int fd;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
};

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
// OPENSSL_free is a macro, so unique_ptr needs this function object to call it. It releases
// strings that OpenSSL allocates and hands to the caller.
struct OpensslFree {
  void operator()(void* pointer) const { OPENSSL_free(pointer); }
};

// The whole file at path, when it holds 1 to 20000 bytes; false after an ERROR line.
bool ReadCertificateFile(const std::string& path, std::string* data) {
  // O_CLOEXEC keeps the descriptor from being passed to a program started by exec in the meantime.
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    LOG_ERROR("verifying certificate: failed to open the file (" << path << ") (Error "
                                                                 << strerror(errno) << ")");
    return false;
  }
  struct stat status = {};
  if (fstat(file.fd, &status) != 0 || status.st_size <= 0) {
    LOG_ERROR("verifying certificate: failed to get file size of the file (" << path << ")");
    return false;
  }
  const off_t size = status.st_size;
  if (size > MAX_CERTIFICATE_FILE_BYTES) {
    LOG_ERROR("verifying certificate: The size of the file ("
              << path << ") seems to be too big : " << size);
    return false;
  }
  LOG_DEBUG("verifying certificate: size of the file (" << path << ") : " << size << " bytes");

  // The buffer takes its full size up front, so the loop below reads straight into it and count
  // marks how much is filled. A file that grows after fstat is read only up to this size.
  data->assign(static_cast<size_t>(size), '\0');
  size_t count = 0;
  while (count < data->size()) {
    const ssize_t got = read(file.fd, &(*data)[count], data->size() - count);
    if (got < 0 && errno == EINTR) continue;
    // A 0 here means the file ended before the size fstat gave; the short count is then reported
    // as a failure below.
    if (got <= 0) break;
    count += static_cast<size_t>(got);
  }
  if (count != data->size()) {
    LOG_ERROR("verifying certificate: failed to read data from the file ("
              << path << ") : " << count << " bytes are read.");
    return false;
  }
  LOG_DEBUG("verifying certificate: " << count << " bytes are read from file (" << path << ")");
  return true;
}

bool IsAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The last two labels of an issuer common name such as "machine-ca.example.test" (the whole
// name when it has exactly two); empty when it has one label, an empty label, or a character
// other than a letter, digit or dot in those last two labels.
std::string DomainOfCommonName(const std::string& name) {
  int dots = 0;
  // Scans from the right and stops at the second dot: "machine-ca.example.test" gives
  // "example.test", and the hyphen further left is never looked at. Testing i before the decrement
  // ends the loop at 0 without wrapping the unsigned index.
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '.') {
      // A dot at the very end, or one followed directly by another dot, would leave an empty
      // label.
      if (i + 1 == name.size() || name[i + 1] == '.') return "";
      if (++dots == 2) return name.substr(i + 1);
    } else if (!IsAsciiLetterOrDigit(c)) {
      return "";
    }
  }
  // Reached with fewer than two dots: "example.test" is returned whole, "localhost" gives an empty
  // string.
  return dots == 1 ? name : "";
}

bool EndsWithIgnoringCase(const std::string& text, const std::string& suffix) {
  // The length is compared first, since the subtraction would wrap around for a suffix longer than
  // the text.
  return suffix.size() <= text.size() &&
         strcasecmp(text.c_str() + (text.size() - suffix.size()), suffix.c_str()) == 0;
}

// Whether domain is issuerDomain or lies under it. The comparison stops at a label boundary,
// so "olt.test" does not pass for "brisolt.test".
bool DomainIsUnder(const std::string& domain, const std::string& issuerDomain) {
  // For "brisolt.test" and "olt.test" the index is 12 - 8 - 1 = 3, an s and not a dot, so the
  // answer is false. Equal lengths are accepted before the index is formed, as there is no
  // character in front of the suffix then.
  return EndsWithIgnoringCase(domain, issuerDomain) &&
         (domain.size() == issuerDomain.size() ||
          domain[domain.size() - issuerDomain.size() - 1] == '.');
}

// Never asks for a pass phrase: a certificate has none, and nothing may prompt on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

// Reads the PEM certificate at path and compares domain with the last two labels of a common name
// in its issuer. Each step that fails logs an ERROR line and returns false, so true means that a
// common name matched.
bool SecureChannel::VerifyMachineCertificate(const std::string& path, const std::string& domain) {
  if (path.empty()) {
    LOG_ERROR("verifying certificate: Invalid File Name");
    return false;
  }
  if (domain.empty()) {
    LOG_ERROR("verifying certificate: Invalid Host Address");
    return false;
  }
  LOG_DEBUG("verifying certificate: filename = " << path << ", address = " << domain);

  std::string data;
  if (!ReadCertificateFile(path, &data)) return false;

  // ERR_get_error returns the oldest queued error, so leftovers from earlier OpenSSL calls would
  // otherwise be logged as the reason for this one.
  ERR_clear_error();
  // The BIO reads data in place without a copy, so data has to outlive it; being declared earlier,
  // it is destroyed later.
  std::unique_ptr<BIO, BioDeleter> memory(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  std::unique_ptr<X509, X509Deleter> certificate(
      memory ? PEM_read_bio_X509(memory.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  if (!certificate) {
    char reason[512];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    // Only one error was taken off the queue; the rest would confuse later OpenSSL calls on this
    // thread that consult it.
    ERR_clear_error();
    LOG_ERROR("verifying certificate: failed to read certificate in PEM format from the file ("
              << path << ") : " << reason);
    return false;
  }
  // The name belongs to the certificate and must not be freed or used after it.
  const X509_NAME* issuer = X509_get_issuer_name(certificate.get());
  if (issuer == nullptr) {
    LOG_ERROR("verifying certificate: failed to get issuer name (" << path << ")");
    return false;
  }
  // Checked first so that the one-line text is built only when it will be logged.
  if (LogWrites(LogLevel::DEBUG)) {
    std::unique_ptr<char, OpensslFree> oneLine(X509_NAME_oneline(issuer, nullptr, 0));
    LOG_DEBUG("verifying certificate: issuer : " << (oneLine ? oneLine.get() : ""));
  }

  std::string organization;
  std::string commonName;
  std::string commonNameDomain;
  bool match = false;
  // An issuer may hold several common names. Each is tried in turn until one matches, so the
  // values logged below come from the last entries visited.
  for (int i = 0; i < X509_NAME_entry_count(issuer) && !match; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(issuer, i);
    const char* name = OBJ_nid2ln(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)));
    if (name == nullptr) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    // Takes over the converted text at once, so the early continue below cannot leak it. A failed
    // conversion gives a negative length and ends up as an empty value.
    std::unique_ptr<unsigned char, OpensslFree> owner(utf8);
    const std::string value =
        length > 0 ? std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length))
                   : std::string();
    if (strcasecmp(name, "organizationName") == 0) {
      organization = value;
    } else if (strcasecmp(name, "commonName") == 0) {
      commonName = value;
      if (value.empty()) continue;
      commonNameDomain = DomainOfCommonName(value);
      // A common name of "machine-ca.example.test" matches the domains "example.test" and
      // "vpn.example.test". The empty check matters because an empty issuer domain counts as a
      // suffix of any text.
      match = !commonNameDomain.empty() && DomainIsUnder(domain, commonNameDomain);
    }
  }

  if (!organization.empty())
    LOG_DEBUG("verifying certificate: Organization Name : " << organization);
  if (!commonName.empty()) LOG_DEBUG("verifying certificate: Common Name : " << commonName);
  if (!commonNameDomain.empty()) {
    LOG_DEBUG("verifying certificate: Domain Name in Common Name : " << commonNameDomain);
  }
  if (match) {
    LOG_INFO("verifying certificate: Domain matches.");
  } else {
    LOG_ERROR("verifying certificate: Domain doesn't match.");
  }
  return match;
}
