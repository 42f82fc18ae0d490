// The leak checker's suppressions for programs that load the desktop windows; each one names
// the library's own one-time allocation it excuses:
// - Fontconfig (under GTK's text drawing) keeps its configuration cache for the life of the
//   process and never frees it.
// - GLib allocates its per-process tables in its library constructor (run inside dlopen) and
//   keeps them until exit; after the file chooser has loaded GIO's modules the checker no longer
//   finds their pointer.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:_dl_init\n";
}

// GLib is built without frame pointers: the checker needs the slow, full stack walk to see
// that an allocation was made inside a library constructor.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
