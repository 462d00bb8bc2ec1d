// Calling convention of the library's exports and of the system's callbacks.
// On 32-bit x86 every export and dialog procedure is __stdcall (the convention
// the decorated export names such as _WritePortByte@12 imply); elsewhere the
// platform has one convention and the macro is empty.
#pragma once

#if defined(__i386__)
#define QMR_STDCALL __attribute__((stdcall))
#else
#define QMR_STDCALL
#endif
