/*
 * Runs a private cupsd whose configuration, spool and logs all lie under one scratch folder. Start
 * writes the configuration, launches the scheduler in the foreground and polls its socket until a
 * connection succeeds. Queues are then managed by running lpadmin against that same socket, so
 * Start must have succeeded before a queue is added or removed. Failure messages carry the logs,
 * read back from the scratch folder.
 */
#include "tests/e2e/support/CupsDaemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// Full paths, because execv in Admin does not search PATH; Available tests the same two files that
// are later run.
constexpr char CUPSD[] = "/usr/sbin/cupsd";
constexpr char LPADMIN[] = "/usr/sbin/lpadmin";

// A queue's model: gziptoany (part of CUPS) passes a PDF through unchanged into the device. A
// raw queue would be simpler, but with a file device it prints nothing at all.
constexpr char PASS_THROUGH_PPD[] = R"PPD(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "BQTEST.PPD"
*Manufacturer: "bqcli"
*Product: "(Test printer)"
*ModelName: "bqcli test printer"
*ShortNickName: "bqcli test printer"
*NickName: "bqcli test printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*cupsFilter2: "application/pdf application/vnd.cups-raw 0 gziptoany"
*OpenUI *PageSize/Media Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)PPD";

// Only a connection proves that the scheduler listens: the socket's file alone may exist without
// anyone accepting on it. The connection is closed at once and sends nothing.
bool Answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

CupsDaemon::CupsDaemon() : socket_(dir_.Path("cups.sock")) {}

bool CupsDaemon::Available() {
  return access(CUPSD, X_OK) == 0 && access(LPADMIN, X_OK) == 0;
}

bool CupsDaemon::Start(std::string* error) {
  namespace fs = std::filesystem;
  for (const char* folder : {"conf", "spool", "cache", "state", "tmp", "log", "out"}) {
    fs::create_directories(dir_.Path(folder));
  }
  // cupsd hands jobs to filters running as its unprivileged user, who must reach the spool.
  chmod(dir_.path().c_str(), 0755);
  // Writable for every user, as the filters need it, with the sticky bit so that a user can remove
  // only their own files.
  chmod(dir_.Path("tmp").c_str(), 01777);
  // The socket is the only Listen address, so no TCP port is taken. The policy asks for no login,
  // which lets lpadmin change queues without a password prompt that a test could not answer.
  dir_.Write("conf/cupsd.conf",
             "Listen " + socket_ +
                 "\n"
                 "Browsing No\nWebInterface No\nLogLevel info\nDefaultAuthType None\n"
                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                 "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  // FileDevice must be on, since AddQueue gives each queue a file: device. The other entries keep
  // cupsd away from the system's own CUPS folders.
  dir_.Write("conf/cups-files.conf",
             "ServerRoot " + dir_.Path("conf") + "\nRequestRoot " + dir_.Path("spool") +
                 "\nCacheDir " + dir_.Path("cache") + "\nStateDir " + dir_.Path("state") +
                 "\nTempDir " + dir_.Path("tmp") + "\nErrorLog " + dir_.Path("log/error_log") +
                 "\nAccessLog " + dir_.Path("log/access_log") +
                 "\nPageLog " + dir_.Path("log/page_log") + "\nFileDevice Yes\n");
  dir_.Write("conf/passthrough.ppd", PASS_THROUGH_PPD);
  ChildOptions options;
  options.program = CUPSD;
  // With -f cupsd stays in the foreground and so remains the child that process_ watches and
  // kills; without it, it would detach into the background.
  options.args = {"-f", "-c", dir_.Path("conf/cupsd.conf"), "-s", dir_.Path("conf/cups-files.conf")};
  options.dir = dir_.path();
  options.outputFile = dir_.Path("log/cupsd.out");
  if (!process_.Start(options, error)) return false;
  if (!WaitUntil([&] { return Answers(socket_) || !process_.running(); },
                 std::chrono::seconds(30)) ||
      !Answers(socket_)) {
    *error = "cupsd did not come up: " + Log();
    return false;
  }
  return true;
}

bool CupsDaemon::Admin(const std::vector<std::string>& args, std::string* error) {
  // The host option takes the socket's path, so the command reaches this scheduler and not the one
  // of the host.
  std::vector<std::string> all = {LPADMIN, "-h", socket_};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of all, so all must not change between here and the exec.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, and the status 127 makes the parent report a failure.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    *error = "lpadmin failed: " + Log();
    return false;
  }
  return true;
}

// For the name "a" this runs lpadmin -p a -E -v file:<folder>/out/a.pdf -P <model>. The -E has to
// follow -p: there it enables the queue and lets it accept jobs, while before -p it would ask for
// encryption. When only the second command, which sets the default, fails, the queue itself stays.
bool CupsDaemon::AddQueue(const std::string& name, bool makeDefault, std::string* error) {
  if (!Admin({"-p", name, "-E", "-v", "file:" + Output(name), "-P",
              dir_.Path("conf/passthrough.ppd")},
             error)) {
    return false;
  }
  return !makeDefault || Admin({"-d", name}, error);
}

bool CupsDaemon::RemoveQueue(const std::string& name, std::string* error) {
  return Admin({"-x", name}, error);
}

std::string CupsDaemon::Log() const {
  return ReadWholeFile(dir_.Path("log/cupsd.out")) + ReadWholeFile(dir_.Path("log/error_log"));
}
