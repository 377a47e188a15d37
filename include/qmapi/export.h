// Marks what the shared library exports; everything else stays hidden.  On
// Windows the library's own sources export and its users import; a program
// that links the library's objects statically defines QMAPI_STATIC.
#pragma once

#if defined(_WIN32)
#if defined(QMAPI_STATIC)
#define QMAPI_EXPORT
#elif defined(QMAPI_BUILDING)
#define QMAPI_EXPORT __declspec(dllexport)
#else
#define QMAPI_EXPORT __declspec(dllimport)
#endif
#else
#define QMAPI_EXPORT __attribute__((visibility("default")))
#endif

// printf-style checking of a member or function's format argument.  MinGW's
// "printf" is the old system runtime's dialect; the library formats with the
// C99 one.
#if defined(__MINGW32__)
#define QMAPI_PRINTF(format_index, first_arg) __attribute__((format(gnu_printf, format_index, first_arg)))
#else
#define QMAPI_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#endif
