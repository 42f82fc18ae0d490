#include "server/feed/FeedServer.h"

#include <filesystem>
#include <mutex>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include "server/feed/Appcast.h"
#include "server/feed/ServedFile.h"

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// What the request threads read: fixed before the server starts, apart from the log.
struct FeedSite {
  FeedSite(const FeedConfig& feedConfig, std::ostream& logStream)
      : config(feedConfig), log(logStream) {}

  void Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(logMutex);
    log << line << std::endl;
  }

  const FeedConfig config;
  std::string notesFolder;    // canonical notesDir; empty: no notes served
  std::string generatedFeed;  // the appcast, when config.feedFile is empty
  std::ostream& log;
  std::mutex logMutex;  // guards log: request threads write their lines at the same time
};

namespace {

const char FEED_CONTENT_TYPE[] = "application/rss+xml";
const int RECEIVE_TIMEOUT_S = 5;
const int MAX_REQUEST_THREADS = 8;
const int MAX_QUEUED_CONNECTIONS = 32;
const size_t MAX_LOGGED_TARGET = 200;  // characters of the request target in a log line

// Text from the request as a log line may show it: printable ASCII only and not too long, so a
// client can neither forge lines nor flood the log.
std::string Printable(const std::string& text) {
  std::string shown;
  for (const char c : text.substr(0, MAX_LOGGED_TARGET)) {
    shown += (c >= ' ' && c < 0x7f) ? c : '?';
  }
  if (text.size() > MAX_LOGGED_TARGET) shown += "...";
  return shown;
}

// How a request was answered, for its log line.
struct Answer {
  int status = 0;
  std::string note;
};

Answer SendText(HTTPServerResponse& response, HTTPResponse::HTTPStatus status,
                const std::string& contentType, const std::string& body) {
  response.setStatusAndReason(status);
  response.setContentType(contentType);
  response.sendBuffer(body.data(), body.size());
  return {status, ""};
}

Answer SendError(HTTPServerResponse& response, HTTPResponse::HTTPStatus status) {
  return SendText(response, status, "text/plain; charset=utf-8",
                  HTTPResponse::getReasonForStatus(status) + "\n");
}

class FeedRequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit FeedRequestHandler(FeedSite& site) : site_(site) {}

  void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
    const std::string head =
        "feed: " + Printable(request.getMethod()) + " " + Printable(request.getURI()) + " ";
    Answer answer;
    try {
      answer = Route(request, response);
    } catch (const Poco::Exception& e) {
      // Mostly a client that went away while the answer was written.
      answer.note = "failed: " + e.displayText();
    } catch (const std::exception& e) {
      answer.note = std::string("failed: ") + e.what();
    }
    site_.Log(head + std::to_string(answer.status) +
              (answer.note.empty() ? "" : " " + answer.note));
  }

 private:
  Answer Route(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET) {
      response.set("Allow", "GET");
      return SendError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    }
    std::string path;
    try {
      path = Poco::URI(request.getURI()).getPath();  // percent-decoded
    } catch (const Poco::SyntaxException&) {
      return SendError(response, HTTPResponse::HTTP_BAD_REQUEST);
    }
    const FeedConfig& config = site_.config;
    if (path == config.feedPath) return AnswerFeed(response);
    if (!site_.notesFolder.empty() &&
        path.compare(0, config.notesPrefix.size(), config.notesPrefix) == 0) {
      return AnswerNotes(path.substr(config.notesPrefix.size()), response);
    }
    return SendError(response, HTTPResponse::HTTP_NOT_FOUND);
  }

  Answer AnswerFeed(HTTPServerResponse& response) {
    const FeedConfig& config = site_.config;
    if (config.fault.status != 0) {
      return SendError(response, static_cast<HTTPResponse::HTTPStatus>(config.fault.status));
    }
    std::string feed = site_.generatedFeed;
    if (!config.feedFile.empty() && !ReadServedFile(config.feedFile, &feed)) {
      Answer answer = SendError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
      answer.note = "cannot read " + config.feedFile;
      return answer;
    }
    if (!config.fault.truncate)
      return SendText(response, HTTPResponse::HTTP_OK, FEED_CONTENT_TYPE, feed);

    // Announce the whole length, send half, and close the connection after it.
    const size_t sent = feed.size() / 2;
    response.setStatusAndReason(HTTPResponse::HTTP_OK);
    response.setContentType(FEED_CONTENT_TYPE);
    response.setContentLength64(static_cast<Poco::Int64>(feed.size()));
    response.setKeepAlive(false);
    std::ostream& body = response.send();
    body.write(feed.data(), static_cast<std::streamsize>(sent));
    body.flush();
    return {HTTPResponse::HTTP_OK,
            "cut at " + std::to_string(sent) + " of " + std::to_string(feed.size()) + " bytes"};
  }

  Answer AnswerNotes(const std::string& name, HTTPServerResponse& response) {
    std::string path;
    std::string content;
    if (!ResolveServedName(site_.notesFolder, name, &path) || !ReadServedFile(path, &content)) {
      return SendError(response, HTTPResponse::HTTP_NOT_FOUND);
    }
    return SendText(response, HTTPResponse::HTTP_OK, ContentTypeForName(name), content);
  }

  FeedSite& site_;
};

class FeedHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit FeedHandlerFactory(std::shared_ptr<FeedSite> site) : site_(std::move(site)) {}

  Poco::Net::HTTPRequestHandler* createRequestHandler(const HTTPServerRequest&) override {
    return new FeedRequestHandler(*site_);
  }

 private:
  std::shared_ptr<FeedSite> site_;
};

}  // namespace

FeedServer::FeedServer(std::ostream& log) : log_(log) {
  // Counted by POCO: each server holds the TLS library initialised while it exists.
  Poco::Net::initializeSSL();
}

FeedServer::~FeedServer() {
  Stop();
  Poco::Net::uninitializeSSL();
}

bool FeedServer::Start(const FeedConfig& config) {
  if (server_) {
    error_ = "feed: already started";
    return false;
  }
  if (config.certFile.empty() || config.keyFile.empty()) {
    error_ = "feed: no certificate or key file given";
    return false;
  }
  auto site = std::make_shared<FeedSite>(config, log_);
  if (!config.notesDir.empty()) {
    std::error_code failure;
    site->notesFolder = std::filesystem::canonical(config.notesDir, failure).string();
    if (failure || !std::filesystem::is_directory(site->notesFolder, failure)) {
      error_ = "feed: the notes folder is not usable: " + config.notesDir;
      return false;
    }
  }

  Poco::Net::Context::Ptr context;
  try {
    context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, config.keyFile, config.certFile,
                               /*caLocation=*/"", Poco::Net::Context::VERIFY_NONE);
    context->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    // POCO loads the two files without matching them; a mismatch would fail every handshake.
    if (SSL_CTX_check_private_key(context->sslContext()) != 1) {
      ERR_clear_error();
      throw Poco::Exception("the key does not belong to the certificate");
    }
  } catch (const Poco::Exception& e) {
    error_ = "feed: certificate or key not usable (" + config.certFile + ", " + config.keyFile +
             "): " + e.displayText();
    return false;
  }

  Poco::Net::SecureServerSocket socket(context);
  try {
    // Without SO_REUSEPORT, so that a port another server holds is an error, not shared.
    socket.bind(Poco::Net::SocketAddress(config.bindAddress, config.port),
                /*reuseAddress=*/true, /*reusePort=*/false);
    socket.listen();
  } catch (const Poco::Exception& e) {
    error_ = "feed: cannot listen on " + config.bindAddress + ":" + std::to_string(config.port) +
             ": " + e.displayText();
    return false;
  }
  const uint16_t port = socket.address().port();

  if (config.feedFile.empty()) {
    const std::string publicHost =
        config.publicHost.empty() ? "localhost:" + std::to_string(port) : config.publicHost;
    const std::string& link = config.releaseNotesLink;
    site->generatedFeed =
        BuildAppcast({config.version, config.downloadUrl,
                      !link.empty() && link[0] == '/' ? "https://" + publicHost + link : link});
  }

  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(MAX_REQUEST_THREADS);
  params->setMaxQueued(MAX_QUEUED_CONNECTIONS);
  params->setTimeout(Poco::Timespan(RECEIVE_TIMEOUT_S, 0));
  // One request a connection, as the client makes them; it also lets Stop end every connection
  // without cutting one off from another thread.
  params->setKeepAlive(false);
  pool_ = std::make_unique<Poco::ThreadPool>(/*minCapacity=*/1, MAX_REQUEST_THREADS);
  server_ =
      std::make_unique<Poco::Net::HTTPServer>(new FeedHandlerFactory(site), *pool_, socket, params);
  server_->start();
  site_ = std::move(site);
  port_ = port;
  error_.clear();
  return true;
}

void FeedServer::Stop() {
  if (!server_) return;
  server_->stopAll(/*abortCurrent=*/false);
  pool_->joinAll();
  server_.reset();
  pool_.reset();
  site_.reset();
  port_ = 0;
}
