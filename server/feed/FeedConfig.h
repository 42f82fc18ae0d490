// Settings of the stand-in server's update feed, and their reading from the "feed" section of the
// server's JSON configuration.
#ifndef BQCLI_SERVER_FEED_FEED_CONFIG_H_
#define BQCLI_SERVER_FEED_FEED_CONFIG_H_

#include <cstdint>
#include <string>

#include <Poco/JSON/Object.h>

// The port of the build's default update feed host (localhost:47444).
constexpr uint16_t FEED_DEFAULT_PORT = 47444;

// Faults that tests ask of the feed path (only of the feed, never of the release notes).
struct FeedFault {
  int status = 0;         // non-zero: answer the feed with this HTTP status and no feed
  bool truncate = false;  // announce the whole feed's length, send its first half, then close
};

struct FeedConfig {
  std::string bindAddress = "127.0.0.1";
  uint16_t port = FEED_DEFAULT_PORT;  // 0: any free port
  std::string certFile;               // server certificate chain (PEM)
  std::string keyFile;                // its private key (PEM, unencrypted)
  std::string feedPath = "/client/updates-linux.xml";

  // The feed: feedFile served as it is (read again on every request), or, when feedFile is
  // empty, an appcast made from version, downloadUrl and releaseNotesLink.
  std::string feedFile;
  std::string version;      // the enclosure's sparkle:version, e.g. "1.1.4-0-gdemo"
  std::string downloadUrl;  // the enclosure's url
  // An absolute URL, or a path on this server ("/client/notes/1.1.4.html") that becomes
  // "https://" + publicHost + path. Empty: the appcast has no releaseNotesLink.
  std::string releaseNotesLink;
  std::string publicHost;  // host[:port] of links to this server; empty: "localhost:" + Port()

  // Release notes: the plain files of notesDir, under notesPrefix + NAME. Empty: none served.
  std::string notesDir;
  std::string notesPrefix = "/client/notes/";

  FeedFault fault;
};

// Reads the "feed" section of the configuration into *config (whose other fields keep their
// values). Keys, all optional except that the feed needs "feedFile" or "version" with
// "downloadUrl":
//   "bindAddress"       string, default "127.0.0.1"
//   "port"              integer 0..65535, default 47444 (0: any free port)
//   "certFile"          string, path of the server certificate chain (PEM)
//   "keyFile"           string, path of its unencrypted private key (PEM)
//   "feedPath"          string starting with "/", default "/client/updates-linux.xml"
//   "feedFile"          string, path of a feed document served as it is
//   "version"           string, sparkle:version of the generated appcast's enclosure
//   "downloadUrl"       string, url of that enclosure
//   "releaseNotesLink"  string, an absolute URL or a path on this server starting with "/";
//                       absent or empty: the generated appcast names no release notes
//   "publicHost"        string, host[:port] used in links to this server
//   "notesDir"          string, path of the folder whose files are served as release notes
//   "notesPrefix"       string starting and ending with "/", default "/client/notes/"
//   "faultStatus"       integer 100..599: the feed is answered with this status
//   "faultTruncate"     boolean: the feed's body is cut halfway
// Relative paths are resolved against baseDir. False, with the reason in *error, on an unknown
// key, a value of the wrong type or range, a feed given both ways or neither, a feedFile that is
// not a regular file, or a notesDir that is not a folder.
bool ReadFeedConfig(const Poco::JSON::Object::Ptr& section, const std::string& baseDir,
                    FeedConfig* config, std::string* error);

#endif  // BQCLI_SERVER_FEED_FEED_CONFIG_H_
