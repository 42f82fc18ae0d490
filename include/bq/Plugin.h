// The interface between bqcli and its media plug-ins: the display plug-in (a relay to the local
// display agent) and the audio plug-in (a sound sink). Plug-ins build against this header alone.
//
// Binary layout: bqcli calls through the virtual tables laid out here (Itanium C++ ABI, x86-64
// Linux). Never reorder, add or remove a virtual operation; operations bqcli never calls keep
// their slots (the Reserved ones).
//
// Loading: bqcli opens a plug-in library with dlopen (immediate binding) and looks up its entry
// points by name: a display plug-in exports CreateDisplayPlugin and DestroyDisplayPlugin, an
// audio plug-in CreateAudioPlugin and DestroyAudioPlugin. A library lacking either of its pair is
// refused. A display plug-in library may also export WriteDisplayPluginNow (below); one without
// it is used through Write alone. The library stays loaded until the process ends. At the end of a
// session, once its relay threads have been joined, bqcli gives every object it created back
// through the library's Destroy entry point, which is the last call the object gets; it comes after
// Stop(), except for an object whose Start failed, which may never have been stopped.
//
// Threads: one plug-in object is used from several threads at once. For a display plug-in, Read
// runs on a relay thread while Write runs on another thread (the session's channel receive
// thread, or the display's other relay thread; never two Writes at once), and Stop may come
// from a further thread while either is blocked; both must then return promptly.
// WriteDisplayPluginNow comes from the channel receive thread, while Read or Stop may run, but
// never while Write runs. An audio plug-in gets Write from its relay thread and Stop from the
// thread that ends the session.
//
// Errors: no C++ exception may leave an entry point or an operation; report failures through the
// result. Plug-ins must survive bad arguments (a null pointer, a negative length) with a failing
// result. SIGPIPE is ignored by bqcli, but a plug-in should not rely on it.
#ifndef BQCLI_BQ_PLUGIN_H_
#define BQCLI_BQ_PLUGIN_H_

#include <cstdint>

// The client's session log. Opaque to plug-ins: they keep the pointer they are given and never
// call through it; a plug-in logs on standard error, each line starting with its own name.
class Logger;

// One display plug-in object serves one display index: the primary display (index 0) or a
// further display the server opens. bqcli calls, in this order: SetDisplayIndex, SetLogger,
// Start; then Read and Write on their two relay threads; finally Stop.
class DisplayPlugin {
 public:
  // Takes the first two slots of the table (complete and deleting destructor). Never called by
  // bqcli directly; DestroyDisplayPlugin may use it.
  virtual ~DisplayPlugin() = 0;

  // The plug-in's name for the log line "Loaded display plugin: ". The text lives as long as
  // the plug-in object.
  virtual const char* GetName() = 0;

  virtual void Reserved1() = 0;

  // Connects to the local display agent (or prepares to). True when the plug-in runs and Read
  // and Write may be called; false after the plug-in has said why on standard error. A failed
  // plug-in is not started again.
  virtual bool Start() = 0;

  // The client's logger, called before Start. Opaque (see Logger above).
  virtual void SetLogger(Logger* logger) = 0;

  // Closes the connection to the agent and ends whatever the plug-in started (threads, child
  // processes). May be called from any thread, also while Read or Write is blocked on another
  // thread; those calls then return 0 or less, as does every later Read and Write. Stop may be
  // called more than once; later calls do nothing.
  virtual void Stop() = 0;

  // Hands up to length bytes of the server's display data to the agent, in order. Returns the
  // count taken, from 1 to length: a partial write is normal and the caller writes the rest in
  // further calls. Blocks while the agent is not taking data. Returns 0 or less, with errno
  // saying why, when the connection is gone or the plug-in was stopped; a length of 0 takes
  // nothing and returns 0, so callers never pass it.
  virtual int32_t Write(const char* data, int32_t length) = 0;

  // Blocks until the agent has output for the server, then copies 1 to capacity bytes of it
  // into buffer and returns the count. Returns 0 when the agent closed the connection or the
  // plug-in was stopped, and less than 0 (with errno) on any other failure; either ends the
  // caller's relay. bqcli passes a capacity of 16384 and, as context, its own record of the
  // display index, which is opaque to the plug-in.
  virtual int32_t Read(char* buffer, int32_t capacity, void* context) = 0;

  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;

  // Called right after creation, before SetLogger and Start: 0 for the primary display, the
  // server's display index for further displays.
  virtual void SetDisplayIndex(int32_t index) = 0;
};

inline DisplayPlugin::~DisplayPlugin() = default;

// The audio plug-in plays the session's sound: 16-bit signed little-endian stereo PCM at
// 44100 Hz, in the order the server sent it. bqcli calls Start, then Write on its audio relay
// thread, and Stop once at the end of the session.
class AudioPlugin {
 public:
  // The first two slots of the table; never called by bqcli directly, DestroyAudioPlugin may
  // use it.
  virtual ~AudioPlugin() = 0;

  // The plug-in's name for the log line "Loaded audio plugin: ".
  virtual const char* GetName() = 0;

  virtual void Reserved1() = 0;

  // Opens the sound output. True when the plug-in runs and Write may be called; false after the
  // plug-in has said why on standard error.
  virtual bool Start() = 0;

  // Closes the sound output and ends whatever the plug-in started. Called from a thread other
  // than Write's, possibly while Write is blocked; that Write and every later one then return 0
  // or less.
  virtual void Stop() = 0;

  // Takes up to length bytes of audio data, as DisplayPlugin::Write: returns the count taken
  // (1 to length; the caller writes the rest in further calls), or 0 or less with errno when the
  // output is gone or the plug-in was stopped. owner is bqcli's own object, opaque to the
  // plug-in.
  virtual int32_t Write(const char* data, int32_t length, void* owner) = 0;
};

inline AudioPlugin::~AudioPlugin() = default;

// Marks the entry points for export from a library built with hidden symbol visibility.
#define BQ_PLUGIN_EXPORT __attribute__((visibility("default")))

extern "C" {

// Returns a new plug-in object owned by the library, or null when it cannot make one.
BQ_PLUGIN_EXPORT DisplayPlugin* CreateDisplayPlugin();
// Releases an object from CreateDisplayPlugin. bqcli calls it once per object, at the end of
// the session, after every other call to that object has returned.
BQ_PLUGIN_EXPORT void DestroyDisplayPlugin(DisplayPlugin* plugin);

// Optional: hands at once as much of length bytes of display data to the agent as it can take
// without waiting, in order with Write, and returns the count taken: 1 to length, or 0 when
// nothing can be taken right now. Never blocks. Returns less than 0 with errno, as Write, when
// the connection is gone, the plug-in was stopped or not started, or for bad arguments (a null
// pointer, a negative length); a length of 0 returns 0. bqcli calls it on the session's channel
// receive thread, never at the same time as Write for the same object, and only with objects
// from this library's CreateDisplayPlugin. No exception may leave it.
BQ_PLUGIN_EXPORT int32_t WriteDisplayPluginNow(DisplayPlugin* plugin, const char* data,
                                               int32_t length);

// Optional: after Start returned false, a text for the person saying why the remote browser
// cannot be shown and what to set, or null when the failure needs no explaining to them. Valid
// until the object is destroyed. bqcli calls it on the thread that called Start, right after.
BQ_PLUGIN_EXPORT const char* DisplayPluginStartProblem(DisplayPlugin* plugin);

BQ_PLUGIN_EXPORT AudioPlugin* CreateAudioPlugin();
// Releases an object from CreateAudioPlugin, as DestroyDisplayPlugin.
BQ_PLUGIN_EXPORT void DestroyAudioPlugin(AudioPlugin* plugin);

}  // extern "C"

// The entry points' types, for dlsym.
typedef DisplayPlugin* (*CreateDisplayPluginFn)();
typedef void (*DestroyDisplayPluginFn)(DisplayPlugin*);
typedef int32_t (*WriteDisplayPluginNowFn)(DisplayPlugin*, const char*, int32_t);
typedef const char* (*DisplayPluginStartProblemFn)(DisplayPlugin*);
typedef AudioPlugin* (*CreateAudioPluginFn)();
typedef void (*DestroyAudioPluginFn)(AudioPlugin*);

#endif  // BQCLI_BQ_PLUGIN_H_
