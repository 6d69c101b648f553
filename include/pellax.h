/*
 * pellax.h - diagnostics output for the library and its plug-in modules.
 *
 * wPrintf formats with the wide printf conventions the library's messages are
 * written in: %s takes a wide string, %ld, %lu, %d, %u and %x take 32-bit
 * values, %% is a percent sign. A message is shown when its level is active
 * for its module. Levels come from the environment (PELLAX_LEVEL=1 for every
 * module up to level 1; PELLAX_LEVEL=2:10,*:1 for module 2 up to 10 and the
 * others up to 1); with nothing set levels 0 and 1 are shown; malformed items
 * are ignored and named once on standard error. Output goes to standard
 * error, or to the file named by PELLAX_FILE, as UTF-8, a line end "\n\r"
 * written as "\n"; a sink receives the text as formatted. Thread-safe: one
 * call's text is never interleaved with another's.
 */
#ifndef PELLAX_H
#define PELLAX_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELLAX_EXPORT __attribute__((visibility("default")))

PELLAX_EXPORT void wPrintf(int module, int level, const wchar_t* format, ...);
PELLAX_EXPORT int Is_wPrintf_User_Level_Active(int module, int level);

/* Receives module, level and text of every active message in place of the
 * default output. */
typedef void (*PellaxSink)(int module, int level, const wchar_t* text, void* user);
/* Installs a sink; null restores the default output. */
PELLAX_EXPORT void Pellax_SetSink(PellaxSink sink, void* user);
/* Sets the highest active level of a module (-1: of every module). */
PELLAX_EXPORT void Pellax_SetLevel(int module, int level);

#ifdef __cplusplus
}
#endif

#endif /* PELLAX_H */
