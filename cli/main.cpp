// fwupgrade-cli's entry: the arguments and the two standard streams go to
// RunCli (run.cpp), whose result is the exit code.
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::RunCli(args, cli::Streams{stdout, stderr});
}
