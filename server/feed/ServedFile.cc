/*
 * Turns a requested name into a path in two steps, judging first the text of the name and then
 * where its links lead, and reads a file whole under a size limit.
 */
#include "server/feed/ServedFile.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

bool IsPlainName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  for (const char c : name) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative and so counting
    // as control characters.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool ResolveServedName(const std::string& folder, const std::string& name, std::string* path) {
  if (!IsPlainName(name)) return false;
  std::error_code error;
  const fs::path target = fs::canonical(fs::path(folder) / name, error);
  // canonical leaves no trailing slash, so a folder written with one would match no file.
  if (error || target.parent_path() != fs::path(folder)) return false;
  if (!fs::is_regular_file(target, error)) return false;
  *path = target.string();
  return true;
}

bool ReadServedFile(const std::string& path, std::string* content) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error || size > MAX_SERVED_FILE_BYTES) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The size is checked again because the file may have grown since file_size was asked.
  return !in.bad() && content->size() <= MAX_SERVED_FILE_BYTES;
}

std::string ContentTypeForName(const std::string& name) {
  const std::string extension = fs::path(name).extension().string();
  if (extension == ".html" || extension == ".htm") return "text/html; charset=utf-8";
  if (extension == ".txt") return "text/plain; charset=utf-8";
  if (extension == ".xml") return "application/xml";
  return "application/octet-stream";
}
