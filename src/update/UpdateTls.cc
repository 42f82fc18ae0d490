#include "update/UpdateTls.h"

#include <mutex>

#include <Poco/Net/NetSSL.h>
#include <Poco/Net/RejectCertificateHandler.h>
#include <Poco/Net/SSLManager.h>

namespace {

std::mutex tlsMutex;  // guards context
Poco::Net::Context::Ptr context;

}  // namespace

void InitUpdateTls() {
  std::lock_guard<std::mutex> lock(tlsMutex);
  if (!context.isNull()) return;
  Poco::Net::initializeSSL();
  Poco::Net::Context::Params params;
  params.loadDefaultCAs = true;
  params.verificationDepth = 9;
  params.cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
  // Strict, because the relaxed mode skips the host name check for local hosts.
  params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
  Poco::Net::Context::Ptr made = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params);
  made->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
  // The library's certificate errors go to the handler of its manager; left alone it would
  // make one from its configuration that asks on the console. This one refuses at once.
  Poco::Net::SSLManager::InvalidCertificateHandlerPtr refuse =
      new Poco::Net::RejectCertificateHandler(/*handleErrorsOnServerSide=*/false);
  Poco::Net::SSLManager::instance().initializeClient(nullptr, refuse, made);
  context = made;
}

void ShutdownUpdateTls() {
  std::lock_guard<std::mutex> lock(tlsMutex);
  if (context.isNull()) return;
  context = nullptr;
  Poco::Net::uninitializeSSL();
}

Poco::Net::Context::Ptr UpdateTlsContext() {
  std::lock_guard<std::mutex> lock(tlsMutex);
  return context;
}
