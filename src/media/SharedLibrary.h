// The dynamic loader, for the plug-in libraries: open, look up, and keep for the process.
#ifndef BQCLI_MEDIA_SHARED_LIBRARY_H_
#define BQCLI_MEDIA_SHARED_LIBRARY_H_

#include <string>

// Opens the library at path with every symbol resolved at once. The code is always that of
// the file at path now, also when an older file of that path is still loaded. Null on
// failure, with the errno of the attempt in *error and the loader's explanation in *text.
void* OpenSharedLibrary(const std::string& path, int* error, std::string* text);

// The address of the exported symbol name in library, or null.
void* FindSymbol(void* library, const char* name);

// Undoes one OpenSharedLibrary of a library that is not used after all.
void CloseSharedLibrary(void* library);

// Keeps library loaded until the process ends: code of a plug-in library must stay mapped
// while anything made by it may still run (a thread it started, a handler it installed).
void KeepForProcess(void* library);

#endif  // BQCLI_MEDIA_SHARED_LIBRARY_H_
