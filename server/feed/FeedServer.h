// The stand-in server's update feed: an HTTPS server for the feed document and its release notes.
#ifndef BQCLI_SERVER_FEED_FEED_SERVER_H_
#define BQCLI_SERVER_FEED_FEED_SERVER_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "server/feed/FeedConfig.h"

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}  // namespace Net
}  // namespace Poco

struct FeedSite;  // what the request threads read (FeedServer.cc)

// Serves, over TLS 1.2 or later without client certificates:
//   GET config.feedPath                   the feed (config.feedFile, or the generated appcast),
//                                         or the configured fault
//   GET config.notesPrefix + NAME         the file NAME of config.notesDir
// Any other path is answered 404, any other method 405, an unreadable request target 400. Each
// request writes one line to the log stream: "feed: METHOD TARGET STATUS" (plus a note for a cut
// body or a failed answer).
//
// Start, Stop and Port are for one controlling thread; requests are answered on threads of the
// server's own pool, which Stop (or destruction) joins. The log stream must outlive the server.
class FeedServer {
 public:
  explicit FeedServer(std::ostream& log);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // False, with the reason in Error(), when the certificate or key, the notes folder or the
  // listening socket are not usable, or the server already runs.
  bool Start(const FeedConfig& config);
  // Stops listening and waits for the requests in progress; a connection that sends no request
  // is given up after its receive timeout (5 s).
  void Stop();
  // The listening port while started (the chosen one when config.port was 0), else 0.
  uint16_t Port() const { return port_; }
  const std::string& Error() const { return error_; }

 private:
  std::ostream& log_;
  std::shared_ptr<FeedSite> site_;  // shared with the request handler factory
  std::unique_ptr<Poco::ThreadPool> pool_;
  std::unique_ptr<Poco::Net::HTTPServer> server_;
  uint16_t port_ = 0;
  std::string error_;
};

#endif  // BQCLI_SERVER_FEED_FEED_SERVER_H_
