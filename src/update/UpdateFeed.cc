#include "update/UpdateFeed.h"

#include <fstream>
#include <functional>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/SAX/Attributes.h>
#include <Poco/SAX/DefaultHandler.h>
#include <Poco/SAX/EntityResolver.h>
#include <Poco/SAX/InputSource.h>
#include <Poco/SAX/SAXParser.h>

namespace {

const char ENCLOSURE[] = "enclosure";
const char NOTES_LINK[] = "sparkle:releaseNotesLink";

// Raised by the resolver only: an entity the parser must never fetch.
struct FeedRejected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any entity the parser would fetch (a DOCTYPE's external subset, an external entity) is
// refused. The parser's features already leave them unread; this holds should that change.
class RefusingResolver : public Poco::XML::EntityResolver {
 public:
  Poco::XML::InputSource* resolveEntity(const Poco::XML::XMLString*,
                                        const Poco::XML::XMLString& systemId) override {
    throw FeedRejected("external entity refused: " + systemId);
  }
  void releaseInputSource(Poco::XML::InputSource*) override {}
};

// Visits the elements of a feed in document order: onElement gets each start tag (its name as
// written), onNotesLink the text content of each sparkle:releaseNotesLink element. Either may
// answer false to reject the feed; nothing after that is visited. (Rejecting by a flag keeps
// exceptions out of the C parser's frames.)
class FeedHandler : public Poco::XML::DefaultHandler {
 public:
  std::function<bool(const std::string&, const Poco::XML::Attributes&)> onElement;
  std::function<bool(const std::string&)> onNotesLink;
  bool rejected = false;

  void startElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                    const Poco::XML::XMLString& qname,
                    const Poco::XML::Attributes& attributes) override {
    if (linkDepth_ > 0) ++linkDepth_;
    if (qname == NOTES_LINK && linkDepth_ == 0) {
      linkDepth_ = 1;
      linkText_.clear();
    }
    if (onElement && !rejected && !onElement(qname, attributes)) rejected = true;
  }
  void endElement(const Poco::XML::XMLString&, const Poco::XML::XMLString&,
                  const Poco::XML::XMLString&) override {
    if (linkDepth_ == 0) return;
    if (--linkDepth_ == 0 && onNotesLink && !rejected && !onNotesLink(linkText_)) rejected = true;
  }
  void characters(const Poco::XML::XMLChar text[], int start, int length) override {
    if (linkDepth_ > 0) linkText_.append(text + start, static_cast<size_t>(length));
  }

 private:
  int linkDepth_ = 0;  // inside a release-notes link: 1 + the depth of nested elements
  std::string linkText_;
};

// Parses the file with the handler. False when it cannot be opened, is not well-formed, or a
// handler rejected it.
bool ParseFeedFile(const std::string& path, FeedHandler& handler) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  RefusingResolver resolver;
  Poco::XML::SAXParser parser;
  // Names as written, prefix and all: the feed's "sparkle:" names are matched literally.
  parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACES, false);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_NAMESPACE_PREFIXES, false);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_GENERAL_ENTITIES, false);
  parser.setFeature(Poco::XML::XMLReader::FEATURE_EXTERNAL_PARAMETER_ENTITIES, false);
  parser.setEntityResolver(&resolver);
  parser.setContentHandler(&handler);
  Poco::XML::InputSource source(file);
  try {
    parser.parse(&source);
  } catch (const FeedRejected&) {
    return false;
  } catch (const Poco::Exception&) {  // not well-formed
    return false;
  }
  return !handler.rejected;
}

// The enclosure's attribute named exactly name, or empty.
std::string AttributeNamed(const Poco::XML::Attributes& attributes, const std::string& name) {
  for (int i = 0; i < attributes.getLength(); ++i) {
    if (attributes.getQName(i) == name) return attributes.getValue(i);
  }
  return std::string();
}

}  // namespace

bool ParseUpdateFeed(UpdateInfo& info, const std::string& path) {
  info.valid = false;
  info.versionText.clear();
  info.version = UpdateVersion();
  FeedHandler handler;
  handler.onElement = [&info](const std::string& name, const Poco::XML::Attributes& attributes) {
    if (name != ENCLOSURE) return true;
    const std::string url = AttributeNamed(attributes, "url");
    const std::string versionText = AttributeNamed(attributes, "sparkle:version");
    UpdateVersion version;
    if (url.empty() || versionText.empty() || !ParseVersionString(versionText.c_str(), version) ||
        version.AllZero()) {
      return false;
    }
    info.downloadUrl = url;
    info.versionText = versionText;
    info.version = version;
    return true;
  };
  handler.onNotesLink = [&info](const std::string& text) {
    if (text.empty()) return false;
    info.releaseNotesLink = text;
    return true;
  };
  if (!ParseFeedFile(path, handler)) return false;
  info.valid = true;
  return true;
}

std::string ReadReleaseNotesLink(const std::string& path) {
  std::string first;
  bool found = false;
  FeedHandler handler;
  handler.onNotesLink = [&](const std::string& text) {
    if (!found) first = text;
    found = true;
    return true;
  };
  if (!ParseFeedFile(path, handler)) return std::string();
  return first;
}
