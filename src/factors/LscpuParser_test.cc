/*
 * Runs ApplyLscpuOutput on sample lscpu outputs and compares the fields it can set with expected
 * values. The two table tests go through Parse, which applies the parser to a fresh record and
 * copies the result into a Facts, so a field whose rule did not apply shows up as 0 or empty. Four
 * long sample texts serve as bases, and Without and Replaced derive variants from them by dropping
 * lines or swapping one piece. The last test bypasses Parse, because it needs a record that
 * already holds a value.
 */
#include "factors/LscpuParser.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <sstream>

namespace {

// util-linux 2.20: every value starts in column 23.
const char OLD_LAYOUT[] =
    "Architecture:          x86_64\n"
    "CPU op-mode(s):        32-bit, 64-bit\n"
    "Byte Order:            Little Endian\n"
    "CPU(s):                4\n"
    "On-line CPU(s) list:   0-3\n"
    "Thread(s) per core:    2\n"
    "Core(s) per socket:    2\n"
    "Socket(s):             1\n"
    "NUMA node(s):          1\n"
    "Vendor ID:             GenuineIntel\n"
    "CPU family:            6\n"
    "Model:                 42\n"
    "Stepping:              7\n"
    "CPU MHz:               1600.000\n"
    "BogoMIPS:              4589.54\n"
    "Virtualization:        VT-x\n"
    "L1d cache:             32K\n"
    "L1i cache:             32K\n"
    "L2 cache:              256K\n"
    "L3 cache:              3072K\n"
    "NUMA node0 CPU(s):     0-3\n";

// util-linux 2.29: still column 23, with lines between labels that used to be adjacent.
const char OLD_LAYOUT_MORE_LINES[] =
    "Architecture:          i686\n"
    "CPU op-mode(s):        32-bit\n"
    "Byte Order:            Little Endian\n"
    "CPU(s):                16\n"
    "On-line CPU(s) list:   0-15\n"
    "Vendor ID:             GenuineIntel\n"
    "CPU family:            6\n"
    "Model:                 158\n"
    "Model name:            Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz\n"
    "Stepping:              12\n"
    "CPU MHz:               800.000\n"
    "CPU max MHz:           5000.0000\n"
    "CPU min MHz:           800.0000\n"
    "BogoMIPS:              7200.00\n"
    "Virtualization:        VT-x\n"
    "L1d cache:             32K\n"
    "L1i cache:             32K\n"
    "L2 cache:              256K\n"
    "L3 cache:              16384K\n"
    "NUMA node0 CPU(s):     0-15\n"
    "Flags:                 fpu vme de pse tsc msr pae mce cx8\n";

// util-linux 2.38 as this machine prints it: the value column follows the longest label.
const char WIDE_LAYOUT_THIS_MACHINE[] =
    "Architecture:                            x86_64\n"
    "CPU op-mode(s):                          32-bit, 64-bit\n"
    "Address sizes:                           48 bits physical, 48 bits virtual\n"
    "Byte Order:                              Little Endian\n"
    "CPU(s):                                  2\n"
    "On-line CPU(s) list:                     0,1\n"
    "Vendor ID:                               AuthenticAMD\n"
    "Model name:                              AMD EPYC\n"
    "CPU family:                              26\n"
    "Model:                                   2\n"
    "Thread(s) per core:                      1\n"
    "Core(s) per socket:                      2\n"
    "Socket(s):                               1\n"
    "Stepping:                                1\n"
    "BogoMIPS:                                4192.07\n"
    "Flags:                                   fpu vme de pse tsc msr pae mce cx8 apic sep mtrr "
    "pge mca cmov pat pse36 clflush mmx fxsr sse sse2 ht syscall nx mmxext lm constant_tsc "
    "rep_good nopl xtopology tsc_reliable nonstop_tsc cpuid extd_apicid tsc_known_freq pni "
    "pclmulqdq ssse3 fma cx16 sse4_1 sse4_2 x2apic movbe popcnt aes xsave avx f16c rdrand "
    "hypervisor lahf_lm cr8_legacy pti        vmmcall bmi1 avx2 bmi2 erms avx512f avx512dq\n"
    "NUMA node(s):                            1\n"
    "NUMA node0 CPU(s):                       0,1\n"
    "Vulnerability Gather data sampling:      Not affected\n"
    "Vulnerability Indirect target selection: Not affected\n"
    "Vulnerability Meltdown:                  Mitigation; PTI\n"
    "Vulnerability Spectre v2:                Mitigation; Retpolines; STIBP disabled\n";

// util-linux 2.38 on a machine with caches and virtualization.
const char WIDE_LAYOUT_FULL[] =
    "Architecture:                       x86_64\n"
    "CPU op-mode(s):                     32-bit, 64-bit\n"
    "Address sizes:                      39 bits physical, 48 bits virtual\n"
    "Byte Order:                         Little Endian\n"
    "CPU(s):                             8\n"
    "On-line CPU(s) list:                0-7\n"
    "Vendor ID:                          GenuineIntel\n"
    "Model name:                         Intel(R) Core(TM) i7-7700 CPU @ 3.60GHz\n"
    "CPU family:                         6\n"
    "Model:                              158\n"
    "Thread(s) per core:                 2\n"
    "Core(s) per socket:                 4\n"
    "Socket(s):                          1\n"
    "Stepping:                           9\n"
    "CPU(s) scaling MHz:                 21%\n"
    "CPU max MHz:                        4200.0000\n"
    "CPU min MHz:                        800.0000\n"
    "BogoMIPS:                           7200.00\n"
    "Flags:                              fpu vme de pse tsc msr pae mce cx8 apic sep\n"
    "Virtualization:                     VT-x\n"
    "L1d cache:                          128 KiB (4 instances)\n"
    "L1i cache:                          128 KiB (4 instances)\n"
    "L2 cache:                           1 MiB (4 instances)\n"
    "L3 cache:                           8 MiB (1 instance)\n"
    "NUMA node(s):                       1\n"
    "NUMA node0 CPU(s):                  0-7\n"
    "Vulnerability Itlb multihit:        KVM: Mitigation: VMX disabled\n";

// The text without the lines that begin with any of labels.
std::string Without(const std::string& text, std::initializer_list<const char*> labels) {
  // Reading by line strips each line end and the loop adds one back to every kept line, so the
  // order and padding of the rest stay as they were. A text without a final line end would gain
  // one.
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    bool drop = false;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // So "Model:" leaves a "Model name:" line alone, while "NUMA node" drops both "NUMA node(s):"
    // and "NUMA node0 CPU(s):".
    for (const char* label : labels) drop = drop || line.rfind(label, 0) == 0;
    if (!drop) out += line + "\n";
  }
  return out;
}

// Works on its own copy, so the shared sample stays intact. Only the first occurrence changes, and
// from must match to the last blank: when it is not found the text comes back unaltered and the
// case would run on the plain sample.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The fields that lscpu fills.
struct Facts {
  // 64 or 32 once the architecture rule has applied, so 0 means that one of its two labels was
  // missing.
  int32_t bits = 0;
  // 0 stands for a missing label as well as for a value that does not begin with a number, since
  // atoi gives 0 for that.
  int32_t count = 0;
  // Depends on the "CPU family:" label too, which is why dropping that line empties this field
  // along with the description.
  std::string manufacturer;
  // Stays empty while the family is 0. A missing model or stepping does not suppress it but
  // appears in it as 0.
  std::string description;
  // The BogoMIPS value, or the MHz value when the text has no BogoMIPS label at all.
  std::string speed;
  // The MHz value, set only when a BogoMIPS label is present as well. Without that label the same
  // number lands in speed instead.
  std::string bus;
  // Can hold several lines, because with a NUMA node0 label the value runs on across the lines in
  // between.
  std::string l2;

  // EXPECT_EQ compares through this operator. A field added to Facts has to be added here and in
  // PrintTo, or a wrong value in it would go unnoticed or unexplained.
  bool operator==(const Facts& o) const {
    return bits == o.bits && count == o.count && manufacturer == o.manufacturer &&
           description == o.description && speed == o.speed && bus == o.bus && l2 == o.l2;
  }
  // GoogleTest finds this function through the argument's type and uses it to print both sides of
  // a failed comparison. The quotes make empty strings and stray blanks at the ends of a value
  // visible.
  friend void PrintTo(const Facts& f, std::ostream* os) {
    *os << "{bits " << f.bits << ", count " << f.count << ", manufacturer '" << f.manufacturer
        << "', description '" << f.description << "', speed '" << f.speed << "', bus '" << f.bus
        << "', l2 '" << f.l2 << "'}";
  }
};

Facts Parse(const std::string& output) {
  MachineFactorRecord r;
  ApplyLscpuOutput(output, r);
  // The values are matched to the fields of Facts by position. Swapping two of the strings, such
  // as speed and bus, would still compile.
  return {r.processorBits,  r.numProcessors, r.processorManufacturer, r.processorDescription,
          r.processorSpeed, r.busSpeed,      r.ProcessorL2cache};
}

// Walks through the label combinations that choose between rules. Dropping only "Virtualization:"
// leaves the speed empty, because the fallback to the MHz line requires that BogoMIPS be absent.
// That fallback also needs "L1d cache:", so dropping both leaves speed and bus empty. Integers are
// read from two characters, which turns model 158 into 15.
TEST(LscpuParser, CapturedOutputs) {
  // The value starts at 256K and ends one character before "NUMA node0 CPU(s):". It therefore
  // contains the whole L3 line with its padding but not the line end after it.
  const std::string oldL2 = "256K\nL3 cache:              3072K";
  const std::string old29L2 = "256K\nL3 cache:              16384K";
  // Here the "NUMA node(s):" line also stands before the closing label and becomes part of the
  // value. The padding has to equal that of WIDE_LAYOUT_FULL exactly.
  const std::string wideL2 =
      "1 MiB (4 instances)\n"
      "L3 cache:                           8 MiB (1 instance)\n"
      "NUMA node(s):                       1";
  const std::string intel = "GenuineIntel";
  const std::string old = "Family 6 Model 42 Stepping 7";
  struct Case {
    const char* name;
    // A string of its own, since some inputs are temporaries returned by Without or Replaced.
    std::string output;
    // Listed in field order: bits, count, manufacturer, description, speed, bus, l2.
    Facts facts;
  } cases[] = {
      {"old layout, every line", OLD_LAYOUT, {64, 4, intel, old, "4589.54", "1600.000", oldL2}},
      {"old layout, no Virtualization",
       Without(OLD_LAYOUT, {"Virtualization:"}),
       {64, 4, intel, old, "", "1600.000", oldL2}},
      {"old layout, no BogoMIPS: the MHz line is the speed",
       Without(OLD_LAYOUT, {"BogoMIPS:", "Virtualization:"}),
       {64, 4, intel, old, "1600.000", "", oldL2}},
      {"old layout, no BogoMIPS, the MHz value ends at its line",
       Without(OLD_LAYOUT, {"BogoMIPS:"}),
       {64, 4, intel, old, "1600.000", "", oldL2}},
      {"old layout, no BogoMIPS and no L1d cache",
       Without(OLD_LAYOUT, {"BogoMIPS:", "L1d cache:"}),
       {64, 4, intel, old, "", "", oldL2}},
      {"old layout, no CPU MHz",
       Without(OLD_LAYOUT, {"CPU MHz:"}),
       {64, 4, intel, old, "4589.54", "", oldL2}},
      {"old layout, no NUMA: four characters of L2",
       Without(OLD_LAYOUT, {"NUMA node"}),
       {64, 4, intel, old, "4589.54", "1600.000", "256K"}},
      {"old layout, no L2 line",
       Without(OLD_LAYOUT, {"L2 cache:"}),
       {64, 4, intel, old, "4589.54", "1600.000", ""}},
      {"old layout, no family: no description",
       Without(OLD_LAYOUT, {"CPU family:"}),
       {64, 4, "", "", "4589.54", "1600.000", oldL2}},
      {"old layout, no model or stepping",
       Without(OLD_LAYOUT, {"Model:", "Stepping:"}),
       {64, 4, intel, "Family 6 Model 0 Stepping 0", "4589.54", "1600.000", oldL2}},
      {"old layout with more lines, 32-bit, model 158 read as 15",
       OLD_LAYOUT_MORE_LINES,
       {32, 16, intel, "Family 6 Model 15 Stepping 12", "7200.00", "800.000", old29L2}},
      {"wide layout of this machine",
       WIDE_LAYOUT_THIS_MACHINE,
       {64, 2, "AuthenticAMD", "Family 26 Model 2 Stepping 1", "", "", ""}},
      {"wide layout, values end at their own line",
       WIDE_LAYOUT_FULL,
       {64, 8, intel, "Family 6 Model 15 Stepping 9", "7200.00", "", wideL2}},
      {"wide layout with an MHz line",
       Replaced(WIDE_LAYOUT_FULL, "CPU(s) scaling MHz:                 21%",
                "CPU MHz:                            3600.000"),
       {64, 8, intel, "Family 6 Model 15 Stepping 9", "7200.00", "3600.000", wideL2}},
      {"nothing", "", {0, 0, "", "", "", "", ""}},
      {"no labels at all",
       "lscpu: failed to determine number of CPUs\n",
       {0, 0, "", "", "", "", ""}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.output), c.facts) << c.name;
}

// Covers values that are empty, cut short or out of label order. Skipping blanks stops at a line
// end, so "Architecture:" with nothing behind it yields an empty value and 32 bits, even though
// x86_64 stands on the next line. In "BogoMIPS: 4800" the value starts at offset 10 and
// "Virtualization:" at 15, so the end is 14 and four characters remain. A label that ends the text
// has no value start, and its field keeps the default.
TEST(LscpuParser, LinesAndLabelsAtTheEdges) {
  struct Case {
    const char* name;
    std::string output;
    // When the closing label comes first, the manufacturer is still cut at its own line end, but
    // the L2 value runs to the end of the text.
    Facts facts;
  } cases[] = {
      {"a label with nothing after it has an empty value",
       "Architecture:\nCPU op-mode(s):        x86_64\nCPU family:\nModel: 3\nVendor ID:   \n"
       "CPU(s):",
       {32, 0, "", "", "", "", ""}},
      {"the next label before the value: the value ends at its own line",
       "CPU family: 6\nVendor ID: AuthenticAMD\nModel: 1\n",
       {0, 0, "AuthenticAMD", "Family 6 Model 1 Stepping 0", "", "", ""}},
      {"the L2 value runs to the end when NUMA comes first",
       "NUMA node0 CPU(s): 0-3\nL2 cache: 512K\nL3 cache: 4M",
       {0, 0, "", "", "", "", "512K\nL3 cache: 4M"}},
      {"four characters of L2 stop at the line end",
       "L2 cache:    2M\nL3 cache:    8M\n",
       {0, 0, "", "", "", "", "2M"}},
      {"a value cut by the end of the text",
       "CPU family:            6\nModel:                 42\nStepping:              7",
       {0, 0, "", "Family 6 Model 42 Stepping 7", "", "", ""}},
      {"the last value lies beyond the text: its field stays unset",
       "CPU family:            6\nModel:                 42\nStepping:      ",
       {0, 0, "", "Family 6 Model 42 Stepping 0", "", "", ""}},
      {"a label at the very end",
       "CPU family: 6\nCPU(s):",
       {0, 0, "", "Family 6 Model 0 Stepping 0", "", "", ""}},
      {"one character of an integer before the end", "CPU(s): 8", {0, 8, "", "", "", "", ""}},
      {"four characters of L2 before the end", "L2 cache:  25", {0, 0, "", "", "", "", "25"}},
      {"the speed label at the end", "BogoMIPS:\nVirtualization:", {0, 0, "", "", "", "", ""}},
      {"the speed value at the end",
       "BogoMIPS: 4800\nVirtualization:",
       {0, 0, "", "", "4800", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.output), c.facts) << c.name;
}

TEST(LscpuParser, EmptyOutputLeavesEarlierValues) {
  MachineFactorRecord r;
  // A marker that differs from the default, so that both clearing and overwriting the field would
  // be noticed.
  r.processorSpeed = "kept";
  ApplyLscpuOutput("", r);
  EXPECT_EQ(r.processorSpeed, "kept");
}

}  // namespace
