// The log's console copy, held back while the person answers a dialog at the same terminal.
#ifndef BQCLI_LOG_CONSOLE_GATE_H_
#define BQCLI_LOG_CONSOLE_GATE_H_

#include <cstddef>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>

// Log lines arrive from every thread; a prompt or a progress bar on the same terminal would be
// torn apart by them. While at least one holder has the gate closed, lines wait here (at most
// maxHeld of them; the rest are counted) and go out in their order when the last holder lets
// go. Holders may be on any thread and may nest.
class ConsoleGate {
 public:
  static constexpr size_t MAX_HELD_LINES = 10000;

  // enabled false: lines always go straight out (the console is not the person's terminal).
  ConsoleGate(std::ostream& out, bool enabled, size_t maxHeld = MAX_HELD_LINES);
  ConsoleGate(const ConsoleGate&) = delete;
  ConsoleGate& operator=(const ConsoleGate&) = delete;

  // Writes line (with its own line end) now, or holds it while the gate is closed. flush: the
  // stream is flushed after it.
  void Write(const std::string& line, bool flush);

  // One holder more: the gate is closed until every holder has let go.
  void Close();
  // One holder less; the last writes out what was held and one line counting what was not.
  void Open();

  // Closes the gate for its lifetime.
  class Hold {
   public:
    explicit Hold(ConsoleGate& gate) : gate_(gate) { gate_.Close(); }
    ~Hold() { gate_.Open(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    ConsoleGate& gate_;
  };

 private:
  const bool enabled_;
  const size_t maxHeld_;
  std::mutex mutex_;              // guards everything below and writes to out_
  std::ostream& out_;             // guarded by mutex_
  size_t holders_ = 0;            // guarded by mutex_
  std::deque<std::string> held_;  // guarded by mutex_
  size_t dropped_ = 0;            // guarded by mutex_
};

// The gate in front of standard output, closed only when standard output is a terminal.
ConsoleGate& ConsoleCopyGate();

#endif  // BQCLI_LOG_CONSOLE_GATE_H_
