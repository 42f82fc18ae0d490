// Ctrl-C at the terminal while a session runs: the session ends through the run loop, as a
// close from the server would, so the plug-ins stop and the statistics are logged.
#ifndef BQCLI_APP_INTERRUPT_H_
#define BQCLI_APP_INTERRUPT_H_

// Installs the SIGINT handler (again: harmless). The first SIGINT is only noted, for the wait
// loop to act on; a second one ends the process at once, as SIGINT does by default.
void InstallInterruptHandler();
// Whether a SIGINT has been noted since the handler was installed.
bool InterruptRequested();
// Gives SIGINT back the action it had before the handler was installed (the default, unless
// the process was started to ignore it) and forgets a noted one: before and after each session.
void RemoveInterruptHandler();

#endif  // BQCLI_APP_INTERRUPT_H_
