// The one place that talks to CUPS (libcups): which destination is there, and a job for it.
// The server and the default destination come from the user's CUPS settings and CUPS_SERVER.
#ifndef BQCLI_TRANSFER_CUPS_PRINTER_H_
#define BQCLI_TRANSFER_CUPS_PRINTER_H_

#include <string>

// Why CUPS did not do what was asked.
enum class CupsFailure {
  NONE,
  NO_DESTINATION,  // no default destination, or none of the given name
  NOT_RUNNING,     // the scheduler cannot be reached
  REFUSED,         // the scheduler refused the request (the job)
};

struct CupsOutcome {
  CupsFailure failure = CupsFailure::NONE;
  std::string destination;  // the destination's name, when one was found
  int jobId = 0;            // the job's id, when one was made
  std::string reason;       // CUPS's own text of the failure
};

// Finds the destination named name, or the user's default one when name is empty. Any thread;
// blocks while it asks the scheduler.
CupsOutcome FindCupsDestination(const std::string& name);

// Sends the file at path to the destination named name (the default when empty) as one job
// titled title; the scheduler has a copy of the file when it returns. Any thread; blocks while
// the file goes to the scheduler.
CupsOutcome PrintWithCups(const std::string& name, const std::string& path,
                          const std::string& title);

#endif  // BQCLI_TRANSFER_CUPS_PRINTER_H_
