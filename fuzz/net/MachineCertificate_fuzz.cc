// The machine certificate file's contents, checked against the service domain and a host
// under it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BuildConfig.h"
#include "FuzzSupport.h"
#include "net/SecureChannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFolder* folder = (InstallQuietLogger(), new ScratchFolder);
  folder->Write("specific_client.pem", data, size);
  const std::string path = folder->Path("specific_client.pem");
  const bool underDomain = SecureChannel::VerifyMachineCertificate(path, BQ_SERVICE_DOMAIN);
  const bool underHost =
      SecureChannel::VerifyMachineCertificate(path, std::string("launch.") + BQ_SERVICE_DOMAIN);
  // An issuer that covers the domain covers every host under it.
  if (underDomain && !underHost) FuzzFailure("the domain matches but a host under it does not");
  return 0;
}
