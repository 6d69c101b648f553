// The subcommands of kvx. Each Add function registers its subcommand and its
// options on the root application and returns what runs it once the command
// line is parsed; the returned function throws Failure on an error.
#ifndef KVX_TOOL_COMMANDS_H
#define KVX_TOOL_COMMANDS_H

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

namespace kvxtool {

using Action = std::function<void()>;

Action AddGen(CLI::App& root);
Action AddInfo(CLI::App& root);
Action AddRead(CLI::App& root);
Action AddRecord(CLI::App& root);
Action AddCopy(CLI::App& root);
Action AddPlay(CLI::App& root);
Action AddBench(CLI::App& root);
Action AddPlugins(CLI::App& root);
Action AddPackets(CLI::App& root);
Action AddRepair(CLI::App& root);
// The text of `kvx --version`.
std::string VersionText();

}  // namespace kvxtool

#endif  // KVX_TOOL_COMMANDS_H
