/*
 * Sets up a service folder, runs bqserver in it and lets a test steer and observe it. The
 * configuration lives as a JSON object in memory; Section and AddFault change it, and Start writes
 * it to disk, so changes count only when made before Start. Once the service runs, Console talks
 * to its control socket, WaitForSession follows its printed output, and Messages and Saw read the
 * message record it writes.
 */
#include "tests/e2e/support/ServiceProcess.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using Poco::JSON::Array;
using Poco::JSON::Object;

namespace {

// Throws a Poco exception both for malformed text and for JSON whose top level is not an object.
Object::Ptr Parse(const std::string& json) {
  Poco::JSON::Parser parser;
  return parser.parse(json).extract<Object::Ptr>();
}

}  // namespace

ServiceProcess::ServiceProcess(const ServicePaths& paths) : paths_(paths) {
  for (const char* folder : {"client-files", "plugins", "downloads", "uploads", "upgrade"}) {
    fs::create_directory(dir_.Path(folder));
  }
  fs::copy_file(paths.bqcli, dir_.Path("client-files/bqcli"));
  for (const char* plugin : {"libbqdisplay.so", "libbqaudio.so"}) {
    fs::copy_file(paths.pluginDir + "/" + plugin, dir_.Path("plugins/") + plugin);
  }
  // The relative names match the folders and files made above; Start writes the configuration into
  // that folder and also runs the service there. The faults array is present though empty, because
  // AddFault appends to it without creating it.
  config_ = Parse(R"({
    "bind": "127.0.0.1",
    "users": [
      {"name": "plain"},
      {"name": "demo", "oob": true, "code": "246810",
       "devices": [{"name": "+1 555 0100", "kinds": ["voice", "text"]},
                   {"name": "Demo phone", "kinds": ["app"]}]},
      {"name": "locked", "locked": true, "lockReason": "Locked for the test."}
    ],
    "launch": {"clientFiles": "client-files", "afterRepair": "continue"},
    "session": {
      "plugins": "plugins",
      "pluginList": [{"type": 16, "file": "libbqdisplay.so"}, {"type": 13, "file": "libbqaudio.so"}],
      "clientExecutable": "bqcli",
      "displays": {"0": "echo", "1": "generate:10"},
      "audio": "tone:440"
    },
    "console": {"socket": "bqserver.sock", "downloads": "downloads", "uploads": "uploads"},
    "log": {"record": "messages.jsonl", "media": false},
    "faults": []
  })");
}

// Gives the section itself and not a copy: the pointer is shared with config_, so what the caller
// sets in it is written by Start. A missing section is created empty.
Object::Ptr ServiceProcess::Section(const std::string& name) {
  if (!config_->has(name)) config_->set(name, Object::Ptr(new Object));
  return config_->getObject(name);
}

void ServiceProcess::AddFault(const std::string& conversation, const std::string& step,
                              const std::string& action, const std::string& numberKey, int number) {
  Object::Ptr fault(new Object);
  fault->set("conversation", conversation);
  fault->set("step", step);
  fault->set("action", action);
  // With an empty numberKey the number is left out; with the key "k" and the number 3 the fault
  // gains "k": 3.
  if (!numberKey.empty()) fault->set(numberKey, number);
  config_->getArray("faults")->add(fault);
}

bool ServiceProcess::Start(std::string* error) {
  {
    // The inner scope closes the stream, so the file is complete before the service is launched to
    // read it.
    std::ofstream out(dir_.Path("bqserver.json"));
    config_->stringify(out, 2);
  }
  ChildOptions options;
  options.program = paths_.bqserver;
  options.args = {"--pki", paths_.pki, "--config", dir_.Path("bqserver.json")};
  options.dir = dir_.path();
  options.outputFile = dir_.Path("bqserver.out");
  options.stdinPipe = true;  // the console on standard input stays open until the end
  if (!process_.Start(options, error)) return false;
  // The console's socket comes last.
  const std::string socket = dir_.Path("bqserver.sock");
  // Ends on either of two events: the socket's file appears, or the service has exited. The zero
  // timeout makes Wait a mere poll, and it is also what lets running() below notice the exit.
  const bool listening = WaitUntil(
      [&] {
        return access(socket.c_str(), F_OK) == 0 || process_.Wait(std::chrono::milliseconds(0));
      },
      std::chrono::seconds(30));
  if (!listening || !process_.running()) {
    *error = "bqserver did not come up:\n" + process_.Output();
    return false;
  }
  return true;
}

std::string ServiceProcess::Console(const std::string& command) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string path = dir_.Path("bqserver.sock");
  // The address was zeroed and its last byte is left alone, so the path stays terminated; the
  // folder's path must be short enough to fit.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = -1;
  // The socket's file is there a moment before it listens.
  WaitUntil(
      [&] {
        // Each try uses a new socket and closes the one of the failed try before it, so at most
        // one is open.
        if (fd >= 0) close(fd);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      },
      std::chrono::seconds(5));
  std::string answer = "error: the control socket does not answer";
  const std::string line = command + "\n";
  // When no try connected, fd may still be an open socket, but writing to it fails and the error
  // text stays the answer.
  if (fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    answer.clear();
    // Reads one byte at a time up to the first newline, which is not kept. If the service closes
    // the connection earlier, the answer is what had come by then.
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') answer += c;
  }
  if (fd >= 0) close(fd);
  return answer;
}

int ServiceProcess::WaitForSession(int nth, std::chrono::milliseconds timeout) {
  static const std::string MARK = " running; the console names it ";
  int number = 0;
  WaitUntil(
      [&] {
        const std::string output = process_.Output();
        size_t at = std::string::npos;
        // Each round moves to the next mark, searching from one past the last. If the output names
        // sessions 4 and then 7, nth 1 gives 4 and nth 2 gives 7. nth counts from 1, as the loop
        // must run to set the position.
        for (int i = 0; i < nth; ++i) {
          at = output.find(MARK, at == std::string::npos ? 0 : at + 1);
          if (at == std::string::npos) return false;
        }
        number = std::atoi(output.c_str() + at + MARK.size());
        return true;
      },
      timeout);
  // Still 0 when the time ran out before the nth mark appeared.
  return number;
}

std::vector<RecordedMessage> ServiceProcess::Messages() const {
  std::vector<RecordedMessage> messages;
  // The record is read afresh at each call, and a record that does not exist yet gives no
  // messages.
  std::istringstream lines(ReadWholeFile(dir_.Path("messages.jsonl")));
  for (std::string line; std::getline(lines, line);) {
    try {
      const Object::Ptr entry = Parse(line);
      // A line is added whole or not at all: a missing key throws before push_back. A line skipped
      // while half written is found by a later call.
      messages.push_back({entry->getValue<std::string>("connection"),
                          entry->getValue<std::string>("direction") == "in",
                          entry->getValue<std::string>("message")});
    } catch (const Poco::Exception&) {
      // A line the service is still writing.
    }
  }
  return messages;
}

// Both texts are compared from their first character only, so an empty prefix or connection
// matches every message. It looks once and does not wait; a test expecting a message still to come
// has to poll it.
bool ServiceProcess::Saw(bool incoming, const std::string& prefix,
                         const std::string& connection) const {
  for (const RecordedMessage& message : Messages()) {
    if (message.incoming == incoming && message.text.rfind(prefix, 0) == 0 &&
        message.connection.rfind(connection, 0) == 0) {
      return true;
    }
  }
  return false;
}
