/*
 * Prepares the texts of the update notice: notes as plain text, the address of their web page, and
 * a pair of version names. NotesText and ReleaseNotesLink parse with libxml2, hold the tree in a
 * Document and walk it recursively, the first collecting text and the second looking for one
 * element. Input that cannot be used falls back quietly: notes and versions come back as given,
 * and the link comes back empty.
 */
#include "gui/gtk/ReleaseNotes.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>

#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Lets unique_ptr free the whole tree on each return path; it is not called for a null document.
struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocFree>;

// Ignores case, as HTML does; FindElement compares exactly, as XML does.
bool NameIs(const xmlNode* node, const char* name) {
  return node->name != nullptr && xmlStrcasecmp(node->name, BAD_CAST name) == 0;
}

bool IsBlock(const xmlNode* node) {
  static const char* const BLOCKS[] = {
      "p",  "div", "br", "li",  "ul",         "ol",      "tr",      "table",  "h1",     "h2", "h3",
      "h4", "h5",  "h6", "pre", "blockquote", "section", "article", "header", "footer", "dt", "dd"};
  for (const char* block : BLOCKS) {
    if (NameIs(node, block)) return true;
  }
  return false;
}

// Ends the text with one line break (none at its start).
void BreakLine(std::string* text) {
  while (!text->empty() && text->back() == ' ') text->pop_back();
  // No second break is added after an existing one, so nested blocks such as a list and its first
  // item leave no blank lines between them.
  if (!text->empty() && text->back() != '\n') *text += '\n';
}

// Appends the text of node and its children, with the page's runs of white space as one blank.
void CollectText(const xmlNode* node, bool preformatted, std::string* text) {
  // Siblings are handled by the loop and children by recursion. A null node ends it at once, so an
  // empty element or a page without a root adds nothing.
  for (; node != nullptr; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      const char* content = reinterpret_cast<const char*>(node->content);
      if (content == nullptr) continue;
      for (const char* c = content; *c != '\0'; ++c) {
        // White space is judged by how the collected text ends, so runs shrink even across nodes:
        // "Faster   <b>downloads" gives one blank, and a line never starts with one. The cast
        // matters because isspace is undefined for negative values, which UTF-8 bytes can be in a
        // signed char.
        if (preformatted || !isspace(static_cast<unsigned char>(*c))) {
          *text += *c;
        } else if (!text->empty() && text->back() != ' ' && text->back() != '\n') {
          *text += ' ';
        }
      }
      continue;
    }
    if (node->type != XML_ELEMENT_NODE) continue;
    if (NameIs(node, "script") || NameIs(node, "style") || NameIs(node, "head")) continue;
    const bool block = IsBlock(node);
    // A "br" has no children, so the break added here is already in place at the second call below
    // and "one<br>two" gets just one.
    if (block) BreakLine(text);
    if (NameIs(node, "li")) *text += "\u2022 ";
    CollectText(node->children, preformatted || NameIs(node, "pre"), text);
    if (block) BreakLine(text);
  }
}

// Markup when a tag or a declaration opens somewhere: "<" before a letter, "/" or "!".
bool LooksLikeHtml(const std::string& notes) {
  // "3 < 4" stays plain because a blank follows the sign, while "<p>" counts as HTML. A "<" at the
  // very end has nothing after it and is not considered.
  for (size_t at = notes.find('<'); at != std::string::npos && at + 1 < notes.size();
       at = notes.find('<', at + 1)) {
    const unsigned char next = notes[at + 1];
    if (isalpha(next) || next == '/' || next == '!') return true;
  }
  return false;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The first element named name (its prefix included, as the feed writes it) in document order.
const xmlNode* FindElement(const xmlNode* node, const char* prefix, const char* name) {
  for (; node != nullptr; node = node->next) {
    // The prefix is compared as written, not the namespace address behind it. Elements without a
    // prefix are passed over, but their children are still searched.
    if (node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0 &&
        node->ns != nullptr && node->ns->prefix != nullptr &&
        xmlStrcmp(node->ns->prefix, BAD_CAST prefix) == 0) {
      return node;
    }
    if (const xmlNode* found = FindElement(node->children, prefix, name)) return found;
  }
  return nullptr;
}

bool IsHttpsAddress(const std::string& address) {
  for (const unsigned char c : address) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  xmlURI* uri = xmlParseURI(address.c_str());
  if (uri == nullptr) return false;
  const bool https = uri->scheme != nullptr &&
                     xmlStrcasecmp(BAD_CAST uri->scheme, BAD_CAST "https") == 0 &&
                     uri->server != nullptr && uri->server[0] != '\0';
  xmlFreeURI(uri);
  return https;
}

// The four numbers of a version text, read as the client reads them; none when it cannot be.
std::optional<std::array<long, 4>> VersionNumbers(const std::string& text) {
  std::string rest = text;
  // "1.1.4-0-gdemo" becomes "1.1.4.0.gdemo". The loop below takes only the first four pieces, so
  // "gdemo" is never looked at.
  for (char& c : rest) {
    if (c == '-') c = '.';
  }
  std::array<long, 4> numbers = {0, 0, 0, 0};
  for (long& number : numbers) {
    const size_t dot = rest.find('.');
    const std::string piece = rest.substr(0, dot);
    // Once the text runs out, the remaining pieces are empty and count as 0: "2.0" is read as 2,
    // 0, 0, 0.
    rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
    // Nine digits, at most 999999999, fit even a 32-bit long, so std::stol cannot throw for range.
    if (piece.size() > 9) return std::nullopt;
    for (const char c : piece) {
      if (!isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    number = piece.empty() ? 0 : std::stol(piece);
  }
  return numbers;
}

std::string Release(const std::array<long, 4>& v, bool withBuild) {
  std::string text = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
  if (withBuild) text += "." + std::to_string(v[3]);
  return text;
}

}  // namespace

std::string NotesText(const std::string& notes) {
  if (!LooksLikeHtml(notes)) return notes;
  // Recovery mode accepts unfinished markup such as "<p>Unclosed <i>markup". The encoding is given
  // so that the parser does not have to guess it.
  Document doc(htmlReadMemory(notes.data(), static_cast<int>(notes.size()), nullptr, "UTF-8",
                              HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                                  HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS));
  if (!doc) return notes;
  std::string text;
  CollectText(xmlDocGetRootElement(doc.get()), /*preformatted=*/false, &text);
  // Removes the line break that the last block leaves behind.
  return Trimmed(text);
}

std::string ReleaseNotesLink(const std::string& notesPath) {
  const size_t slash = notesPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : notesPath.substr(0, slash + 1);
  // "dir/notes" splits into "dir/" and "notes", so the feed is "dir/rss". Without a slash the
  // folder is empty and the feed is looked for in the current folder.
  const std::string name = notesPath.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string feed;
  if (name == "notes") feed = folder + "rss";
  if (name == ".notes") feed = folder + ".rss";
  if (feed.empty()) return "";
  // No network, no external entities, no document type loaded: only the file itself is read.
  Document doc(xmlReadFile(feed.c_str(), nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return "";
  const xmlNode* link = FindElement(xmlDocGetRootElement(doc.get()), "sparkle", "releaseNotesLink");
  if (link == nullptr) return "";
  xmlChar* content = xmlNodeGetContent(link);
  // xmlNodeGetContent returns a copy that must be freed with xmlFree. Trimming comes before the
  // check because a feed may pad the address with blanks, which IsHttpsAddress refuses.
  const std::string address = content != nullptr ? Trimmed(reinterpret_cast<char*>(content)) : "";
  xmlFree(content);
  return IsHttpsAddress(address) ? address : "";
}

std::pair<std::string, std::string> PersonVersions(const std::string& offered,
                                                   const std::string& own) {
  const auto offeredNumbers = VersionNumbers(offered);
  const auto ownNumbers = VersionNumbers(own);
  if (!offeredNumbers || !ownNumbers) return {offered, own};
  const bool sameRelease =
      std::equal(offeredNumbers->begin(), offeredNumbers->begin() + 3, ownNumbers->begin());
  return {Release(*offeredNumbers, sameRelease), Release(*ownNumbers, sameRelease)};
}
