// The update feed document that the stand-in server generates: an RSS appcast of one release.
#ifndef BQCLI_SERVER_FEED_APPCAST_H_
#define BQCLI_SERVER_FEED_APPCAST_H_

#include <string>

struct AppcastRelease {
  std::string version;           // the enclosure's sparkle:version
  std::string downloadUrl;       // the enclosure's url
  std::string releaseNotesLink;  // the sparkle:releaseNotesLink element; empty: none
};

// The namespace that the "sparkle" prefix of the appcast elements and attributes is bound to.
extern const char APPCAST_NAMESPACE[];

// The UTF-8 XML text of an appcast whose one item offers release.
std::string BuildAppcast(const AppcastRelease& release);

#endif  // BQCLI_SERVER_FEED_APPCAST_H_
