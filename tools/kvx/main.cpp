// kvx: a host of libkorvexu on the command line. It writes sample files
// (gen), describes files (info), streams them through rings (read, copy,
// play) and measures the library against plain system calls (bench).
#include <clocale>
#include <cstdio>
#include <map>

#include "commands.h"
#include "common.h"

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  CLI::App app{"kvx - stream, record and play object files through libkorvexu and its plug-ins"};
  app.require_subcommand(1);
  app.set_version_flag("--version", kvxtool::VersionText);
  std::map<CLI::App*, kvxtool::Action> actions;
  auto add = [&](kvxtool::Action (*adder)(CLI::App&)) {
    size_t before = app.get_subcommands({}).size();
    kvxtool::Action action = adder(app);
    actions[app.get_subcommands({})[before]] = std::move(action);
  };
  add(kvxtool::AddGen);
  add(kvxtool::AddInfo);
  add(kvxtool::AddRead);
  add(kvxtool::AddCopy);
  add(kvxtool::AddPlay);
  add(kvxtool::AddBench);
  add(kvxtool::AddPlugins);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  for (auto& [sub, action] : actions) {
    if (!sub->parsed()) continue;
    try {
      action();
      return 0;
    } catch (const kvxtool::Failure& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "kvx %s: %s\n", sub->get_name().c_str(), e.what());
      return 1;
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "kvx %s: %s\n", sub->get_name().c_str(), e.what());
      return 1;
    }
  }
  return 1;
}
