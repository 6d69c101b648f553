// What kvx shows on standard error while a command runs: the progress line,
// the library's and the plug-ins' messages (taken through a pellax sink), and
// the one line of a failure. Any thread may call these functions; one mutex
// keeps the progress line and the messages apart.
//
// While a command runs, the messages the user's pellax levels let through are
// held: with --verbose they are shown as they come; a failure folds the one
// that explains it into its line; after a success the others are shown once
// the command has ended, unless --quiet.
#ifndef KVX_TOOL_CONSOLE_H
#define KVX_TOOL_CONSOLE_H

#include <string>

namespace kvxtool {

// Installs the sink and takes over module levels: the library (2), posixio
// kxf and isomedia get at least the levels at which they explain a failure, and only
// what the user's own levels show is ever displayed. Called once by main
// before the command starts.
void ConsoleStart(bool verbose, bool quiet);
// Removes the sink. With shown, the held messages are printed first (after a
// success); otherwise they are dropped (a failure has said what matters).
void ConsoleStop(bool shown);

bool ConsoleQuiet();

// The progress line: drawn with a carriage return, cleared before any
// message; ProgressLineEnd leaves it on screen and ends it with a newline.
void ProgressLineDraw(const std::string& text);
void ProgressLineEnd();

// The reason the library or a plug-in gave for what failed on path: the
// system's text for an errno they named, or a FORMAT provider's reason
// ("index CRC mismatch"). When none of the held messages names path, and
// libraryFallback, the library's last error or warning (its ring layout names
// no file: "memsize (65536) < object size (98304) * 3"). Empty when there is
// none. The messages taken are dropped: the caller reports them.
std::string TakeReason(const std::string& path, bool libraryFallback = true);
// Drops the held messages that name path (an open kvx expected to fail).
void ForgetMessages(const std::string& path);

// A second listener of every message of module 2 up to level `level`, for a
// command that follows the library's own account of what it does (play). The
// listener sees messages above the user's levels too; those are never shown.
// Null removes it.
using MessageListener = void (*)(int module, int level, const wchar_t* text, void* user);
void SetMessageListener(MessageListener listener, void* user, int level);

// UTF-8 of a wide text in the locale's encoding, "\r" left out.
std::string Narrow(const wchar_t* text);

}  // namespace kvxtool

#endif  // KVX_TOOL_CONSOLE_H
