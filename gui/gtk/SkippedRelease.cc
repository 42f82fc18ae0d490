/*
 * Keeps a single version text in a GLib key file, under one group and key shared by loading and
 * saving. Callers pass the path in, usually the one SkippedReleaseFile builds, so both functions
 * work on any file.
 */
#include "gui/gtk/SkippedRelease.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <memory>

namespace {

constexpr const char* GROUP = "Update notice";
constexpr const char* KEY = "Skipped release";

struct KeyFileUnref {
  void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileUnref>;

// Takes GLib's message and frees the error.
std::string Reason(GError* error) {
  // The message is copied before the error that owns it is freed. Only the local pointer is
  // cleared, so the caller must not use its own afterwards.
  std::string reason = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return reason;
}

}  // namespace

std::string SkippedReleaseFile() {
  gchar* path = g_build_filename(g_get_user_config_dir(), "bqcli", "update-notice", nullptr);
  std::string file = path;
  g_free(path);
  return file;
}

std::string LoadSkippedRelease(const std::string& file) {
  KeyFile keys(g_key_file_new());
  // A missing file, normal until something is skipped, is treated like an unreadable one.
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return "";
  // Null when the group or the key is missing; otherwise a new string to be freed.
  gchar* value = g_key_file_get_string(keys.get(), GROUP, KEY, nullptr);
  if (value == nullptr) return "";
  std::string version = value;
  g_free(value);
  return version;
}

bool SaveSkippedRelease(const std::string& file, const std::string& version, std::string* error) {
  gchar* folder = g_path_get_dirname(file.c_str());
  // An existing folder counts as success, so this can run before each save.
  const bool made = g_mkdir_with_parents(folder, 0700) == 0;
  g_free(folder);
  if (!made) {
    *error = g_strerror(errno);
    return false;
  }
  // Starts from an empty key file, so the saved text replaces whatever the file held before.
  KeyFile keys(g_key_file_new());
  g_key_file_set_string(keys.get(), GROUP, KEY, version.c_str());
  gsize length = 0;
  gchar* text = g_key_file_to_data(keys.get(), &length, nullptr);
  GError* failure = nullptr;
  const bool saved = g_file_set_contents_full(file.c_str(), text, static_cast<gssize>(length),
                                              G_FILE_SET_CONTENTS_CONSISTENT, 0600, &failure);
  g_free(text);
  if (!saved) *error = Reason(failure);
  return saved;
}
