// Where a request path points in the web client directory, decided on the text alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zrs {

// `relative` with its "." and ".." segments resolved and empty segments dropped (segments joined
// by single slashes, "" for the directory itself), or nothing when it climbs above its starting
// point, is absolute, or holds a NUL byte. Nothing is looked up on disk.
std::optional<std::string> resolve_inside(std::string_view relative);

}  // namespace zrs
