// zr-cmd seed: fills a fresh simulator state with plausible data. Not part of the tool's contract.
#pragma once

#include <string>
#include <vector>

namespace sim {

// zr-cmd seed [--devices N] [--rules N] [--centers N] [--log-lines N] [--seed S] [--reset]
// Returns the exit code; throws std::exception on a failure of the state directory.
int run_seed(const std::vector<std::string>& args);

}  // namespace sim
