// The sanitizers' suppressions for programs that load the desktop windows; each one names the
// library whose own behaviour it excuses.
// - Fontconfig (under GTK's text drawing) keeps its configuration cache for the life of the
//   process and never frees it; Pango starts it on a thread of its own ("[pango] FcInit"), and
//   fontconfig guards that with atomics of its own that ThreadSanitizer cannot see (the library
//   is not instrumented); Pango's font map then unlocks a lock that fontconfig's thread made
//   and took.
// - GLib's own mutexes and condition variables (GMutex, GCond, under its thread pools, async
//   queues and slice allocator) wait on futexes directly, which ThreadSanitizer does not see as
//   synchronisation (GIO's directory reading for the file chooser on that pool, the closures
//   its tasks release there, and GType's
//   registration lock taken under them, follow from it); the module's own hand-offs between threads
//   use std::mutex, which it sees.
// - GLib allocates its per-process tables in its library constructor (run inside dlopen) and
//   keeps them until exit; after the file chooser has loaded GIO's modules the checker no longer
//   finds their pointer.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:_dl_init\n";
}

extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\n"
         "race:libglib-2.0.so\n"
         "mutex:libpangoft2-1.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "deadlock:libglib-2.0.so\n"
         "called_from_lib:libfontconfig.so\n";
}

// GLib is built without frame pointers: the checker needs the slow, full stack walk to see
// that an allocation was made inside a library constructor.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
