// Documents the remote browser prints: the private file a job is received into, and its way
// to CUPS.
#ifndef BQCLI_TRANSFER_PRINT_JOBS_H_
#define BQCLI_TRANSFER_PRINT_JOBS_H_

#include <string>

#include "transfer/CupsPrinter.h"

// The destination jobs go to: the value of BQ_PRINTER, or empty for the user's default one.
std::string ChosenPrinter();

// Creates the file a print job is received into: "printjob" + 6 random characters + ".pdf",
// mode 0600, in $XDG_RUNTIME_DIR when that is a folder, else in the system's temporary folder
// ($TMPDIR, else /tmp). False with the reason in *why.
bool CreatePrintJobFile(std::string* path, std::string* why);

// What a job's outcome means to the person: why it did not print, as the end of a sentence
// ("no printer is configured"); empty when it printed.
std::string PrintFailureText(const CupsOutcome& outcome, const std::string& chosenPrinter);

#endif  // BQCLI_TRANSFER_PRINT_JOBS_H_
