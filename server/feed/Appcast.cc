#include "server/feed/Appcast.h"

#include <sstream>

#include <Poco/SAX/AttributesImpl.h>
#include <Poco/XML/XMLWriter.h>

// The namespace of the feed's release elements. The client matches elements by their prefixed
// names, so only the prefix "sparkle:" matters to it; the address is the service's own.
const char APPCAST_NAMESPACE[] = "https://www.brisolt.test/xml-namespaces/appcast";

namespace {

// The client compares element and attribute names as written, prefix included, so the writer
// gets qualified names and the prefix is declared by hand rather than left to the writer.
void AddAttribute(Poco::XML::AttributesImpl* attributes, const std::string& qname,
                  const std::string& value) {
  attributes->addAttribute("", "", qname, "CDATA", value);
}

void TextElement(Poco::XML::XMLWriter* writer, const std::string& qname, const std::string& text) {
  writer->startElement("", "", qname);
  writer->characters(text);
  writer->endElement("", "", qname);
}

}  // namespace

std::string BuildAppcast(const AppcastRelease& release) {
  std::ostringstream out;
  Poco::XML::XMLWriter writer(
      out, Poco::XML::XMLWriter::WRITE_XML_DECLARATION | Poco::XML::XMLWriter::PRETTY_PRINT);
  writer.setNewLine("\n");
  writer.startDocument();

  Poco::XML::AttributesImpl rssAttributes;
  AddAttribute(&rssAttributes, "version", "2.0");
  AddAttribute(&rssAttributes, "xmlns:sparkle", APPCAST_NAMESPACE);
  writer.startElement("", "", "rss", rssAttributes);
  writer.startElement("", "", "channel");
  TextElement(&writer, "title", "Client updates");
  writer.startElement("", "", "item");
  TextElement(&writer, "title", "Version " + release.version);
  if (!release.releaseNotesLink.empty()) {
    TextElement(&writer, "sparkle:releaseNotesLink", release.releaseNotesLink);
  }
  Poco::XML::AttributesImpl enclosure;
  AddAttribute(&enclosure, "url", release.downloadUrl);
  AddAttribute(&enclosure, "sparkle:version", release.version);
  AddAttribute(&enclosure, "type", "application/octet-stream");
  writer.emptyElement("", "", "enclosure", enclosure);
  writer.endElement("", "", "item");
  writer.endElement("", "", "channel");
  writer.endElement("", "", "rss");

  writer.endDocument();
  return out.str();
}
