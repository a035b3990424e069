#ifndef VARIANT_BASE_CRASH_HANDLER_H
#define VARIANT_BASE_CRASH_HANDLER_H

// Reports fatal signals (SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV) with the
// registers and a backtrace, and uncaught exceptions with their type and
// text, on standard error. Call first thing in main, before other threads.
void installCrashHandlers();

#endif
