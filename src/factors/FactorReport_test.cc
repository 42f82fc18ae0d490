/*
 * Pins the two factor blocks and both escapers byte for byte. Whole blocks are compared for an
 * empty and a full record, which fixes the order of keys, the tabs and the places of commas;
 * tables then cover single values, the raw fields and the number form. A change of layout in the
 * formatter therefore has to be made in these expected strings too.
 */
#include "factors/FactorReport.h"

#include <gtest/gtest.h>

namespace {

TEST(FactorReport, EscapesTheEightSpecialCharactersOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\\b", "a\\\\b"},
      {"x/y\"z", "x\\/y\\\"z"},
      {"\n\t\r\b\f", "\\n\\t\\r\\b\\f"},
      // An inserted backslash is never escaped again.
      {"\\\n", "\\\\\\n"},
      {"\\/", "\\\\\\/"},
      // Other control characters and bytes above 127 pass unchanged.
      {std::string("\x01\x1f\x7f\xc3\xa9", 5), std::string("\x01\x1f\x7f\xc3\xa9", 5)},
  };
  // The input is printed on failure, as the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(EscapeFactorValue(c.in), c.out) << c.in;
}

// Shows what a record without any data looks like: empty strings and zeros are still written, but
// numProcessors and both adapter lists are missing. The closing brace follows the last value on
// its own line, as no list comes between them.
TEST(FactorReport, EmptyRecord) {
  const MachineFactorRecord empty;
  EXPECT_EQ(FormatImmutableFactors(empty),
            "{\n"
            "\t\"ImmutableMachineFactors\": \n"
            "\t{\n"
            "\t\t\"machineName\": \"\",\n"
            "\t\t\"osName\": \"\",\n"
            "\t\t\"osBits\": \"0\",\n"
            "\t\t\"osLanguage\": \"\",\n"
            "\t\t\"osSerialNumber\": \"\",\n"
            "\t\t\"majorOSVersion\": \"0\",\n"
            "\t\t\"minorOSVersion\": \"0\",\n"
            "\t\t\"serialNumber\": \"\",\n"
            "\t\t\"physicalMemory\": \"\",\n"
            "\t\t\"processor\": \"\",\n"
            "\t\t\"processorBits\": \"0\",\n"
            "\t\t\"processorManufacturer\": \"\",\n"
            "\t\t\"processorDescription\": \"\",\n"
            "\t\t\"processorSerialNumber\": \"\",\n"
            "\t\t\"processorType\": \"\",\n"
            "\t\t\"ProcessorL2cache\": \"\",\n"
            "\t\t\"codePage\": \"\",\n"
            "\t\t\"countryCode\": \"\",\n"
            "\t\t\"locale\": \"\",\n"
            "\t\t\"manufacturer\": \"\",\n"
            "\t\t\"model\": \"\",\n"
            "\t\t\"systemType\": \"\"\t}\n");
  EXPECT_EQ(FormatMutableFactors(empty),
            "\t\"MutableMachineFactors\": \n"
            "\t{\n"
            "\t\t\"osDescription\": \"\",\n"
            "\t\t\"osServicePack\": \"\",\n"
            "\t\t\"clientVersion\": \"\",\n"
            "\t\t\"timeTakenCollecting\": \"0\",\n"
            "\t\t\"processorSpeed\": \"\",\n"
            "\t\t\"currentTimeZone\": \"0\",\n"
            "\t\t\"userName\": \"\",\n"
            "\t\t\"ownerName\": \"\",\n"
            "\t\t\"workgroup\": \"\",\n"
            "\t\t\"dnsHostName\": \"\",\n"
            "\t\t\"busSpeed\": \"\"\t}\n"
            "}\n");
}

// Fills most fields with values chosen to tell the two escapers apart; the fields left out, such
// as ownerName, have to come out empty.
MachineFactorRecord FullRecord() {
  MachineFactorRecord r;
  r.clientVersion = "1.1.3-6-g4af4c9d";
  r.osName = "Linux";
  r.osDescription = "#1 SMP Debian 6.1.0 (2024/01/02)";
  r.osBits = 64;
  // Holds both a quote and a slash and is fully escaped, so each gets a backslash: host\"a\/b.
  r.machineName = "host\"a/b";
  r.majorOSVersion = 6;
  r.minorOSVersion = 1;
  r.physicalMemory = "8/1\"";  // raw: only the quote escaped
  r.numProcessors = 8;
  // The slash has to survive unescaped here, in contrast to the one in osDescription.
  r.processorSpeed = "4800.00/x";
  r.processorDescription = "Family 6 Model 15 Stepping 9";
  r.processorManufacturer = "GenuineIntel";
  r.processorBits = 64;
  // The line feed turns into the two characters \n in the block, because this field is fully
  // escaped.
  r.ProcessorL2cache = "256K\nL3 cache:              8192K";
  r.currentTimeZone = -1;
  r.osLanguage = "en_US.UTF-8";
  r.systemType = "x86_64";
  // Contains a real tab and ends in a backslash. Left single, that last backslash would escape the
  // closing quote of the value.
  r.userName = "tab\there\\";
  // Written raw, so the line feed stays a real one and splits the value over two lines of the
  // block.
  r.busSpeed = "800.000\n";
  // Small enough for %g to switch to the exponent form, 1.2e-05.
  r.timeTakenCollecting = 0.000012;
  // The members are given in the order description, macAddress, ipAddress, type, interface.
  r.networkAdapters.push_back({"eth0", "00:1a:2b:3c:4d:5e", "192.168.1.20", "", "eth0"});
  // The second adapter brings the comma between list entries into play, has an empty macAddress,
  // and carries a name whose slash is escaped in the immutable block only.
  r.networkAdapters.push_back({"wl\"an/0", "", "10.0.0.7", "", "wl\"an/0"});
  return r;
}

TEST(FactorReport, FullRecordWithTwoAdaptersAndEscapes) {
  const MachineFactorRecord r = FullRecord();
  // The MAC address appears in this block alone; the IP address, type and interface belong to the
  // mutable one.
  EXPECT_EQ(FormatImmutableFactors(r),
            "{\n"
            "\t\"ImmutableMachineFactors\": \n"
            "\t{\n"
            "\t\t\"machineName\": \"host\\\"a\\/b\",\n"
            "\t\t\"osName\": \"Linux\",\n"
            "\t\t\"osBits\": \"64\",\n"
            "\t\t\"osLanguage\": \"en_US.UTF-8\",\n"
            "\t\t\"osSerialNumber\": \"\",\n"
            "\t\t\"majorOSVersion\": \"6\",\n"
            "\t\t\"minorOSVersion\": \"1\",\n"
            "\t\t\"serialNumber\": \"\",\n"
            "\t\t\"physicalMemory\": \"8/1\\\"\",\n"
            "\t\t\"numProcessors\": \"8\",\n"
            "\t\t\"processor\": \"\",\n"
            "\t\t\"processorBits\": \"64\",\n"
            "\t\t\"processorManufacturer\": \"GenuineIntel\",\n"
            "\t\t\"processorDescription\": \"Family 6 Model 15 Stepping 9\",\n"
            "\t\t\"processorSerialNumber\": \"\",\n"
            "\t\t\"processorType\": \"\",\n"
            "\t\t\"ProcessorL2cache\": \"256K\\nL3 cache:              8192K\",\n"
            "\t\t\"codePage\": \"\",\n"
            "\t\t\"countryCode\": \"\",\n"
            "\t\t\"locale\": \"\",\n"
            "\t\t\"manufacturer\": \"\",\n"
            "\t\t\"model\": \"\",\n"
            "\t\t\"systemType\": \"x86_64\",\n"
            "\t\t\"networkAdapters\": [\n"
            "\t\t{\n"
            "\t\t\t\"description\": \"eth0\",\n"
            "\t\t\t\"macAddress\": \"00:1a:2b:3c:4d:5e\"\n"
            "\t\t},\n"
            "\t\t{\n"
            "\t\t\t\"description\": \"wl\\\"an\\/0\",\n"
            "\t\t\t\"macAddress\": \"\"\n"
            "\t\t}\n"
            "\t\t]\n"
            "\t}\n");
  // The list closes with "]", a tab and the brace on one line, while the immutable block puts a
  // line end between them.
  EXPECT_EQ(FormatMutableFactors(r),
            "\t\"MutableMachineFactors\": \n"
            "\t{\n"
            "\t\t\"osDescription\": \"#1 SMP Debian 6.1.0 (2024\\/01\\/02)\",\n"
            "\t\t\"osServicePack\": \"\",\n"
            "\t\t\"clientVersion\": \"1.1.3-6-g4af4c9d\",\n"
            "\t\t\"timeTakenCollecting\": \"1.2e-05\",\n"
            "\t\t\"processorSpeed\": \"4800.00/x\",\n"
            "\t\t\"currentTimeZone\": \"-1\",\n"
            "\t\t\"userName\": \"tab\\there\\\\\",\n"
            "\t\t\"ownerName\": \"\",\n"
            "\t\t\"workgroup\": \"\",\n"
            "\t\t\"dnsHostName\": \"\",\n"
            "\t\t\"busSpeed\": \"800.000\n\",\n"
            "\t\t\"networkAdapters\": [\n"
            "\t\t{\n"
            "\t\t\t\"description\": \"eth0\",\n"
            "\t\t\t\"ipAddress\": \"192.168.1.20\",\n"
            "\t\t\t\"type\": \"\",\n"
            "\t\t\t\"interface\": \"eth0\"\n"
            "\t\t},\n"
            "\t\t{\n"
            "\t\t\t\"description\": \"wl\\\"an/0\",\n"
            "\t\t\t\"ipAddress\": \"10.0.0.7\",\n"
            "\t\t\t\"type\": \"\",\n"
            "\t\t\t\"interface\": \"wl\\\"an/0\"\n"
            "\t\t}\n"
            "\t\t]\t}\n"
            "}\n");
}

// The fields written as they are keep every ordinary value byte for byte (slashes, line ends
// and tabs included) but cannot end their value early: only a backslash and a double quote
// get a backslash.
TEST(FactorReport, RawFieldsEscapeOnlyQuoteAndBackslash) {
  // written is what has to stand between the quotes in the block. The last value tries to close
  // its string and the list and to add a key of its own; with its quotes escaped it remains one
  // value.
  struct Case {
    std::string value, written;
  } values[] = {
      {"", ""},
      {"16318788", "16318788"},
      {"2400.000/x\n\t", "2400.000/x\n\t"},
      {"a\"b", "a\\\"b"},
      {"c:\\d", "c:\\\\d"},
      {"\\\"", "\\\\\\\""},
      {"eth0\"\n],\"x\": \"", "eth0\\\"\n],\\\"x\\\": \\\""},
  };
  // One row per raw field: its key, the tabs before it, the block that holds it and a setter. The
  // adapter fields sit one tab deeper than the others. The description is listed for the mutable
  // block, as the immutable one escapes it fully.
  struct Field {
    const char* key;
    const char* indent;
    bool mutableBlock;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(MachineFactorRecord&, const std::string&);
  } fields[] = {
      {"physicalMemory", "\t\t", false,
       [](MachineFactorRecord& r, const std::string& v) { r.physicalMemory = v; }},
      {"processorSpeed", "\t\t", true,
       [](MachineFactorRecord& r, const std::string& v) { r.processorSpeed = v; }},
      {"busSpeed", "\t\t", true,
       [](MachineFactorRecord& r, const std::string& v) { r.busSpeed = v; }},
      {"ipAddress", "\t\t\t", true,
       [](MachineFactorRecord& r, const std::string& v) { r.networkAdapters[0].ipAddress = v; }},
      {"type", "\t\t\t", true,
       [](MachineFactorRecord& r, const std::string& v) { r.networkAdapters[0].type = v; }},
      {"interface", "\t\t\t", true,
       [](MachineFactorRecord& r, const std::string& v) { r.networkAdapters[0].interface = v; }},
      {"description", "\t\t\t", true,
       [](MachineFactorRecord& r, const std::string& v) { r.networkAdapters[0].description = v; }},
  };
  // Each of the 7 fields is tried with each of the 7 values, so 49 blocks are built.
  for (const Field& field : fields) {
    for (const Case& c : values) {
      SCOPED_TRACE(std::string(field.key) + " = " + c.value);
      MachineFactorRecord r;
      // Needed before the setters run, since four of them write to networkAdapters[0]; without an
      // adapter the list would not be printed either.
      r.networkAdapters.push_back({"eth0", "", "10.0.0.7", "", "eth0"});
      field.set(r, c.value);
      const std::string block =
          field.mutableBlock ? FormatMutableFactors(r) : FormatImmutableFactors(r);
      // Built by hand rather than with the formatter's helpers. For physicalMemory and a"b it is
      // two tabs and then "physicalMemory": "a\"b". The comma is left out because busSpeed, the
      // last value of its section, is not followed by one at once when the list is absent, and
      // interface never is.
      const std::string pair =
          std::string(field.indent) + "\"" + field.key + "\": \"" + c.written + "\"";
      EXPECT_NE(block.find(pair), std::string::npos) << block;
      // Checks the escaper alone as well, which shows whether a failure lies in it or in the
      // choice of escaper for the field.
      EXPECT_EQ(EscapeQuoteAndBackslash(c.value), c.written);
    }
  }
}

// Six significant digits are kept, so 123456789 is rounded to 1.23457e+08. 0.0345 stays in plain
// form, as %g changes to an exponent only below 0.0001 or from 1000000 upwards.
TEST(FactorReport, CollectionTimeInShortestForm) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0345, "0.0345"}, {0.000012, "1.2e-05"}, {1.5, "1.5"}, {123456789.0, "1.23457e+08"}};
  for (const Case& c : cases) {
    MachineFactorRecord r;
    r.timeTakenCollecting = c.seconds;
    // Includes the closing quote and comma, so a longer number that merely starts with the
    // expected text does not match.
    const std::string line = std::string("\t\t\"timeTakenCollecting\": \"") + c.text + "\",\n";
    EXPECT_NE(FormatMutableFactors(r).find(line), std::string::npos) << c.text;
  }
}

}  // namespace
