// The two text blocks in which the machine factors leave the client. The servers parse this
// layout, so its whitespace and escaping are part of the protocol.
#ifndef BQCLI_FACTORS_FACTOR_REPORT_H_
#define BQCLI_FACTORS_FACTOR_REPORT_H_

#include <string>

#include "factors/MachineFactorRecord.h"

// Backslash, slash, double quote, line feed, tab, carriage return, backspace and form feed
// become their backslash escapes; every other byte is copied as it is.
std::string EscapeFactorValue(const std::string& text);

// The fields the format writes as they are (memory, speeds, the adapters' addresses and names)
// get only backslash and double quote escaped: the two that would end the value early. Every
// ordinary value passes unchanged.
std::string EscapeQuoteAndBackslash(const std::string& text);

// Opens the outer object and writes the facts that stay the same between sessions. The block
// ends with the section closed and the outer object still open.
std::string FormatImmutableFactors(const MachineFactorRecord& record);

// Writes the facts that may change, then closes the outer object. Placed after the immutable
// block and a line holding ",", it completes one object with both sections.
std::string FormatMutableFactors(const MachineFactorRecord& record);

#endif  // BQCLI_FACTORS_FACTOR_REPORT_H_
