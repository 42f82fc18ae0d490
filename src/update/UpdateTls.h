// The TLS set-up of the update downloads: one client context for the process.
#ifndef BQCLI_UPDATE_UPDATE_TLS_H_
#define BQCLI_UPDATE_UPDATE_TLS_H_

#include <Poco/Net/Context.h>

// Sets up the client context the update downloads use, unless it is set up already: no client
// certificate, the system's trusted authorities (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR
// choose others), chains of up to 9, the host name checked, and a certificate that fails the
// check refused without asking anyone. Any thread.
void InitUpdateTls();
// Releases the set-up, so that the next InitUpdateTls makes it afresh. Any thread; a download
// in progress keeps its context until it ends.
void ShutdownUpdateTls();
// The context of the set-up, or null before InitUpdateTls.
Poco::Net::Context::Ptr UpdateTlsContext();

#endif  // BQCLI_UPDATE_UPDATE_TLS_H_
