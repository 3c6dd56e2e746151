/* CPython's build configuration as python.org's 64-bit Windows build has it,
   for compiling an extension module with mingw-w64 against that build's
   python3XX.dll (the cross build of scripts/test-windows.sh). CPython's own
   Windows pyconfig.h is written for MSVC; this one states the same ABI for
   GCC: LLP64 sizes, native Windows threads, a shared Python whose API is
   imported from its DLL, and no HAVE_ macros of POSIX headers (mingw-w64
   ships some of them, pthread.h among them, which that build never used).
   A build with MSVC uses the pyconfig.h of the Python it builds for. */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#if !defined(__MINGW64__) || !defined(_WIN64)
#error "this pyconfig.h describes python.org's x64 Windows CPython, for mingw-w64 builds only"
#endif

#define MS_WIN32
#define MS_WIN64
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define PLATFORM "win32"

/* The API lives in python3XX.dll: functions and data are imported from it,
   the module's init function is exported. */
#define Py_ENABLE_SHARED 1
#define HAVE_DECLSPEC_DLL

/* LLP64: long is 32 bits, pointers and sizes are 64. */
#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_VOID_P 8
#define SIZEOF_SIZE_T 8
#define SIZEOF_UINTPTR_T 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_FLOAT 4
#define SIZEOF_DOUBLE 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_LONG 4
#define HAVE_LONG_LONG 1
#define PY_LONG_LONG long long

/* Py_ssize_t is a 64-bit signed integer, as in the MSVC build. */
#define HAVE_PY_SSIZE_T 1
typedef long long Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX

/* wchar_t is UTF-16, 2 bytes. */
#define HAVE_USABLE_WCHAR_T
#define HAVE_WCHAR_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_DYNAMIC_LOADING
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1

/* The release build: pymalloc and docstrings, no debug ABI. */
#define WITH_PYMALLOC 1
#define WITH_DOC_STRINGS 1

#endif /* Py_CONFIG_H */
