#include "transfer/CupsPrinter.h"

#include <cups/cups.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// How long the connection to the scheduler may take to open.
constexpr int CONNECT_TIMEOUT_MS = 10000;

struct HttpClose {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpPtr = std::unique_ptr<http_t, HttpClose>;

struct DestFree {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;

// The failure cupsLastError leaves behind, with its text.
CupsOutcome LastFailure(CupsFailure otherwise) {
  CupsOutcome outcome;
  const ipp_status_t status = cupsLastError();
  const char* text = cupsLastErrorString();
  outcome.reason = text != nullptr ? text : "";
  if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) {
    outcome.failure = CupsFailure::NOT_RUNNING;
  } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
    outcome.failure = CupsFailure::NO_DESTINATION;
  } else {
    outcome.failure = otherwise;
  }
  return outcome;
}

// A connection of our own to the scheduler: the library's default one hides a scheduler that
// is not there behind "no default destination".
HttpPtr Connect(CupsOutcome* outcome) {
  const char* server = cupsServer();
  HttpPtr http(httpConnect2(server, ippPort(), /*addrlist=*/nullptr, AF_UNSPEC, cupsEncryption(),
                            /*blocking=*/1, CONNECT_TIMEOUT_MS, /*cancel=*/nullptr));
  if (!http) {
    outcome->failure = CupsFailure::NOT_RUNNING;
    outcome->reason = std::string("cannot connect to ") + server + ": " + strerror(errno);
  }
  return http;
}

// The destination named name, or the default one, on http.
CupsOutcome Find(http_t* http, const std::string& name) {
  DestPtr dest(cupsGetNamedDest(http, name.empty() ? nullptr : name.c_str(),
                                /*instance=*/nullptr));
  if (!dest) return LastFailure(CupsFailure::NO_DESTINATION);
  CupsOutcome outcome;
  outcome.destination = dest->name;
  return outcome;
}

}  // namespace

CupsOutcome FindCupsDestination(const std::string& name) {
  CupsOutcome outcome;
  HttpPtr http = Connect(&outcome);
  if (!http) return outcome;
  return Find(http.get(), name);
}

CupsOutcome PrintWithCups(const std::string& name, const std::string& path,
                          const std::string& title) {
  CupsOutcome outcome;
  HttpPtr http = Connect(&outcome);
  if (!http) return outcome;
  outcome = Find(http.get(), name);
  if (outcome.failure != CupsFailure::NONE) return outcome;
  const int job = cupsPrintFile2(http.get(), outcome.destination.c_str(), path.c_str(),
                                 title.c_str(), /*num_options=*/0, /*options=*/nullptr);
  if (job <= 0) {
    const std::string destination = outcome.destination;
    outcome = LastFailure(CupsFailure::REFUSED);
    outcome.destination = destination;
    return outcome;
  }
  outcome.jobId = job;
  return outcome;
}
