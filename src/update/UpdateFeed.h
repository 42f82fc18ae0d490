// Reading the update feed: an RSS appcast whose enclosures carry release versions.
#ifndef BQCLI_UPDATE_UPDATE_FEED_H_
#define BQCLI_UPDATE_UPDATE_FEED_H_

#include <string>

#include "update/UpdateVersion.h"

// What the last read of the feed found. Of several enclosures or release-notes links, the last
// one in the document counts.
struct UpdateInfo {
  bool valid = false;            // the last ParseUpdateFeed succeeded
  std::string versionText;       // sparkle:version of the last enclosure
  UpdateVersion version;         // versionText as ParseVersionString reads it
  std::string releaseNotesLink;  // text of the last sparkle:releaseNotesLink
  std::string downloadUrl;       // url of the last enclosure
};

// Reads the feed file at path into info. Element and attribute names are compared as written,
// prefix included ("enclosure", "sparkle:version", "sparkle:releaseNotesLink"). False, with
// info.valid cleared, when the file cannot be opened or is not well-formed XML, when an
// enclosure lacks a non-empty url or sparkle:version, when that version does not parse or is
// 0.0.0.0, or when a release-notes link is empty. A feed without enclosures is valid (version
// 0.0.0.0, empty versionText). The feed comes from the network: no entity or document type in
// it makes the parser read another file or open a connection.
bool ParseUpdateFeed(UpdateInfo& info, const std::string& path);

// The text of the first sparkle:releaseNotesLink element of the feed file at path; empty when
// there is none or the file cannot be read as XML.
std::string ReadReleaseNotesLink(const std::string& path);

#endif  // BQCLI_UPDATE_UPDATE_FEED_H_
