#ifndef VARIANT_BASE_MATH_ERROR_H
#define VARIANT_BASE_MATH_ERROR_H

// Error reports of the numerical routines, printed on standard error as a
// banner:
//
//    (a line with one blank)
//   $$$...$ (72)
//    SUBPROGRAM <routine> REPORTS ERROR NO. <number>
//   <message and value lines>
//   $$$...$ (72)
//    (a line with one blank)
//
// Each call prints one line; `end` is '.' on the last line of a report (the
// closing banner follows) and ',' when more lines follow. A report of level
// below -1 prints nothing. A report of level 2 or more is fatal: its lines go
// through the message catalogue (they read "Error: ...") and the closing
// line throws RuntimeError.

void reportMathError(const char* routine, long errnum, int level, const char* message, char end);
void mathErrorText(const char* text, char end);
void mathErrorIntValue(const char* name, long value, char end);
void mathErrorRealValue(const char* name, double value, char end);

// A head followed by one value line.
void reportMathErrorInt(const char* routine, long errnum, int level, const char* message,
                        const char* name, long value, char end);
void reportMathErrorReal(const char* routine, long errnum, int level, const char* message,
                         const char* name, double value, char end);

#endif
