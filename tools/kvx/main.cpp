// kvx: a host of libkorvexu on the command line. It writes sample files
// (gen), describes files (info), streams them through rings (read, copy,
// play) and measures the library against plain system calls (bench).
//
// Exit status: 0 success, 1 failure, 2 usage error; every failure is one line
// on standard error, "kvx COMMAND: FILE: what failed: reason".
#include <clocale>
#include <cstdio>
#include <map>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "files.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// One line: the reasons kvx folds in never break it.
void PrintFailure(const std::string& command, const std::string& what) {
  std::string line = what;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fflush(stdout);
  std::fprintf(stderr, "kvx%s%s: %s\n", command.empty() ? "" : " ", command.c_str(), line.c_str());
}

// The subcommand whose options the parser was reading when it failed.
std::string CommandOf(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands({})) {
    if (sub->count() > 0) return sub->get_name();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  kvxtool::InstallFileSignals();
  CLI::App app{"kvx - stream, record and play object files through libkorvexu and its plug-ins"};
  app.require_subcommand(1);
  // The options of kvx itself may follow the subcommand's.
  app.fallthrough();
  app.set_version_flag("--version", kvxtool::VersionText);
  bool verbose = false, quiet = false;
  CLI::Option* verboseFlag = app.add_flag(
      "-v,--verbose", verbose, "Show the library's and the plug-ins' messages as they come");
  app.add_flag("-q,--quiet", quiet, "No progress bar and no warnings; failures are still shown")
      ->excludes(verboseFlag);

  std::map<CLI::App*, kvxtool::Action> actions;
  auto add = [&](kvxtool::Action (*adder)(CLI::App&)) {
    size_t before = app.get_subcommands({}).size();
    kvxtool::Action action = adder(app);
    actions[app.get_subcommands({})[before]] = std::move(action);
  };
  // One line per subcommand.
  add(kvxtool::AddGen);
  add(kvxtool::AddInfo);
  add(kvxtool::AddRead);
  add(kvxtool::AddRecord);
  add(kvxtool::AddCopy);
  add(kvxtool::AddPlay);
  add(kvxtool::AddBench);
  add(kvxtool::AddPlugins);
  add(kvxtool::AddPackets);
  add(kvxtool::AddRepair);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    PrintFailure(CommandOf(app), e.what());
    return kExitUsage;
  }
  for (auto& [sub, action] : actions) {
    if (!sub->parsed()) continue;
    kvxtool::ConsoleStart(verbose, quiet);
    int status = 0;
    try {
      action();
    } catch (const kvxtool::UsageError& e) {
      PrintFailure(sub->get_name(), e.what());
      status = kExitUsage;
    } catch (const std::exception& e) {
      PrintFailure(sub->get_name(), e.what());
      status = kExitFailure;
    }
    kvxtool::ConsoleStop(status == 0);
    return status;
  }
  return kExitFailure;
}
