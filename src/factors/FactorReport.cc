/*
 * Turns a machine factor record into two text blocks that together form one object: the immutable
 * block opens it, the mutable block closes it. Values pass through one of two escapers, chosen per
 * field, and numbers are written as quoted strings too. The helpers append to one growing string,
 * and each section's last plain value is left without a line end so that either the adapter list
 * or the closing brace can follow.
 */
#include "factors/FactorReport.h"

#include <cstdio>

namespace {

// Appends `"key": "value"` after the given indent.
void AppendPair(std::string& out, const char* indent, const char* key, const std::string& value) {
  out += indent;
  out += '"';
  out += key;
  out += "\": \"";
  out += value;
  out += '"';
}

// A value line; the last one of a section leaves out the comma and the line end, so that
// the next text continues on the same line.
void AppendLine(std::string& out, const char* key, const std::string& value, bool last = false) {
  AppendPair(out, "\t\t", key, value);
  // With last set, the caller must write what comes next: ",\n" before a further member, or the
  // closing brace.
  if (!last) out += ",\n";
}

std::string Number(int32_t value) { return std::to_string(value); }

std::string Number(double value) {
  char text[64];
  // %g keeps six significant digits and drops trailing zeros: 0.000012 becomes "1.2e-05" and 1.5
  // stays "1.5". The longest such text is far below 64 bytes.
  snprintf(text, sizeof text, "%g", value);
  return text;
}

// These two short names show at each call which escaping a field gets. The choice is part of the
// layout: "a/b" is written as a\/b by Escaped and as a/b by Raw.
std::string Escaped(const std::string& text) { return EscapeFactorValue(text); }
std::string Raw(const std::string& text) { return EscapeQuoteAndBackslash(text); }

}  // namespace

std::string EscapeFactorValue(const std::string& text) {
  std::string out;
  // Leaves room for one escape in eight characters, so 80 bytes reserve 90; more escapes only cost
  // a reallocation.
  out.reserve(text.size() + text.size() / 8);
  // One pass over the input, with the output never read again, so an inserted backslash cannot be
  // escaped twice. A backslash followed by a line feed gives two backslashes and then \n.
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeQuoteAndBackslash(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The added backslash goes in front and the character itself follows in each case: a"b becomes
    // a\"b.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The order of the calls is the order of the lines in the block, so moving one changes the layout.
std::string FormatImmutableFactors(const MachineFactorRecord& r) {
  std::string out = "{\n\t\"ImmutableMachineFactors\": \n\t{\n";
  AppendLine(out, "machineName", Escaped(r.machineName));
  AppendLine(out, "osName", Escaped(r.osName));
  AppendLine(out, "osBits", Number(r.osBits));
  AppendLine(out, "osLanguage", Escaped(r.osLanguage));
  AppendLine(out, "osSerialNumber", Escaped(r.osSerialNumber));
  AppendLine(out, "majorOSVersion", Number(r.majorOSVersion));
  AppendLine(out, "minorOSVersion", Number(r.minorOSVersion));
  AppendLine(out, "serialNumber", Escaped(r.serialNumber));
  AppendLine(out, "physicalMemory", Raw(r.physicalMemory));
  // A count of zero or less drops the whole line, whereas other numbers are written even when they
  // are 0.
  if (r.numProcessors > 0) AppendLine(out, "numProcessors", Number(r.numProcessors));
  AppendLine(out, "processor", Escaped(r.processor));
  AppendLine(out, "processorBits", Number(r.processorBits));
  AppendLine(out, "processorManufacturer", Escaped(r.processorManufacturer));
  AppendLine(out, "processorDescription", Escaped(r.processorDescription));
  AppendLine(out, "processorSerialNumber", Escaped(r.processorSerialNumber));
  AppendLine(out, "processorType", Escaped(r.processorType));
  AppendLine(out, "ProcessorL2cache", Escaped(r.ProcessorL2cache));
  AppendLine(out, "codePage", Escaped(r.codePage));
  AppendLine(out, "countryCode", Escaped(r.countryCode));
  AppendLine(out, "locale", Escaped(r.locale));
  AppendLine(out, "manufacturer", Escaped(r.manufacturer));
  AppendLine(out, "model", Escaped(r.model));
  AppendLine(out, "systemType", Escaped(r.systemType), /*last=*/true);
  // Without adapters the list is left out altogether, and the section's closing brace lands on the
  // systemType line. With adapters, the ",\n" supplies the separator which that line omitted.
  if (!r.networkAdapters.empty()) {
    out += ",\n\t\t\"networkAdapters\": [\n";
    for (size_t i = 0; i < r.networkAdapters.size(); ++i) {
      const NetworkAdapterInfo& adapter = r.networkAdapters[i];
      out += "\t\t{\n";
      AppendPair(out, "\t\t\t", "description", Escaped(adapter.description));
      out += ",\n";
      AppendPair(out, "\t\t\t", "macAddress", Escaped(adapter.macAddress));
      out += "\n\t\t}";
      // Commas stand only between adapters, since one after the last would break the list.
      if (i + 1 < r.networkAdapters.size()) out += ',';
      out += '\n';
    }
    out += "\t\t]\n";
  }
  out += "\t}\n";
  return out;
}

// The result starts inside an object it does not open, so it is complete only after the immutable
// block and a comma.
std::string FormatMutableFactors(const MachineFactorRecord& r) {
  std::string out = "\t\"MutableMachineFactors\": \n\t{\n";
  AppendLine(out, "osDescription", Escaped(r.osDescription));
  AppendLine(out, "osServicePack", Escaped(r.osServicePack));
  AppendLine(out, "clientVersion", Escaped(r.clientVersion));
  AppendLine(out, "timeTakenCollecting", Number(r.timeTakenCollecting));
  AppendLine(out, "processorSpeed", Raw(r.processorSpeed));
  AppendLine(out, "currentTimeZone", Number(r.currentTimeZone));
  AppendLine(out, "userName", Escaped(r.userName));
  AppendLine(out, "ownerName", Escaped(r.ownerName));
  AppendLine(out, "workgroup", Escaped(r.workgroup));
  AppendLine(out, "dnsHostName", Escaped(r.dnsHostName));
  AppendLine(out, "busSpeed", Raw(r.busSpeed), /*last=*/true);
  if (!r.networkAdapters.empty()) {
    out += ",\n\t\t\"networkAdapters\": [\n";
    for (size_t i = 0; i < r.networkAdapters.size(); ++i) {
      const NetworkAdapterInfo& adapter = r.networkAdapters[i];
      out += "\t\t{\n";
      // The description is written raw here but fully escaped in the immutable block, so an
      // adapter named a/b reads differently in the two lists.
      AppendPair(out, "\t\t\t", "description", Raw(adapter.description));
      out += ",\n";
      AppendPair(out, "\t\t\t", "ipAddress", Raw(adapter.ipAddress));
      out += ",\n";
      AppendPair(out, "\t\t\t", "type", Raw(adapter.type));
      out += ",\n";
      AppendPair(out, "\t\t\t", "interface", Raw(adapter.interface));
      out += "\n\t\t}";
      if (i + 1 < r.networkAdapters.size()) out += ',';
      out += '\n';
    }
    // No line end follows this bracket, unlike in the immutable block, so the brace of the section
    // stands on the same line.
    out += "\t\t]";
  }
  // The first brace closes the section, the second the outer object that the immutable block
  // opened.
  out += "\t}\n}\n";
  return out;
}
