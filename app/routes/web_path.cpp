/*
 * Resolves a relative request path as text alone, splitting it on slashes and keeping a stack of
 * the kept segments, which each ".." pops.
 */
#include "routes/web_path.h"

#include <vector>

namespace zrs {

std::optional<std::string> resolve_inside(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The loop runs once past the last slash, so a final segment is taken too; "a/./b/../c" keeps a,
  // skips ".", keeps b, pops it and keeps c, giving "a/c".
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(pos, end - pos);
    if (piece == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    pos = end + 1;
  }
  std::string joined;
  for (const auto piece : parts) {
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  return joined;
}

}  // namespace zrs
