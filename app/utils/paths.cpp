#include "utils/paths.h"

#include <system_error>

#include "utils/trace.h"

namespace zrs {

std::filesystem::path get_resource_path(std::string_view relative) {
  // Captured at the first call, which start-up makes while setting up the route groups; the
  // service never changes its working directory afterwards anyway.
  static const std::filesystem::path kBase = [] {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path("/") : cwd;
  }();
  return kBase / relative;
}

std::filesystem::path get_executable_path(std::string_view relative) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || dir.empty()) dir = get_resource_path("");
  trace(dir.string());
  return dir / relative;
}

}  // namespace zrs
