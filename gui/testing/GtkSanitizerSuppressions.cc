// Points the sanitizers of a test program that shows the desktop windows at the suppressions
// for GTK's own libraries (gtk-tsan.supp, gtk-lsan.supp beside this file; each entry says why).
// The options the environment gives (TSAN_OPTIONS, LSAN_OPTIONS) are read after these.
extern "C" const char* __tsan_default_options() { return "suppressions=" GTK_TSAN_SUPPRESSIONS; }

extern "C" const char* __lsan_default_options() { return "suppressions=" GTK_LSAN_SUPPRESSIONS; }

// GLib is built without frame pointers: the checker needs the slow, full stack walk to see
// that an allocation was made inside a library constructor.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
