// Where the service finds what is shipped beside it.
#pragma once

#include <filesystem>
#include <string_view>

namespace zrs {

// The resource directory (the working directory made absolute when the service was set up)
// joined with `relative`.
std::filesystem::path get_resource_path(std::string_view relative);

// The directory of the running program joined with `relative`; writes the directory it found as a
// trace line.
std::filesystem::path get_executable_path(std::string_view relative);

}  // namespace zrs
