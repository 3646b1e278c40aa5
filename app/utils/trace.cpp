#include "utils/trace.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace zrs {
namespace {

// Trace lines go straight to the descriptor, never through a stdio buffer, so that each line is
// complete on standard output the moment trace() returns, whatever kind of file fd 1 is. The
// mutex keeps one line's pieces together when a write comes back short (pipes, terminals).
std::mutex& trace_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_all(std::vector<iovec>& pieces) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t written = ::writev(STDOUT_FILENO, pieces.data() + first, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone: a trace line is not worth failing a request for
    }
    auto left = static_cast<std::size_t>(written);
    while (first < pieces.size() && left >= pieces[first].iov_len) {
      left -= pieces[first].iov_len;
      ++first;
    }
    if (first < pieces.size()) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
}

void mask_in_place(nlohmann::json& value) {
  if (value.is_object()) {
    for (auto& [name, member] : value.items()) {
      if (name == "AuthCode") {
        member = std::string(kMask);
      } else {
        mask_in_place(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) mask_in_place(element);
  }
}

bool holds_auth_code(const nlohmann::json& value) {
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      if (name == "AuthCode" || holds_auth_code(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (holds_auth_code(element)) return true;
    }
  }
  return false;
}

}  // namespace

void trace(std::string_view line) {
  trace_parts({line});
}

void trace_parts(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size() + 1);
  for (std::string_view piece : pieces) {
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  static const char kNewline = '\n';
  iov.push_back({const_cast<char*>(&kNewline), 1});
  std::lock_guard<std::mutex> lock(trace_mutex());
  write_all(iov);
}

nlohmann::json mask_auth_codes(const nlohmann::json& value) {
  nlohmann::json copy = value;
  mask_in_place(copy);
  return copy;
}

bool contains_auth_code(const nlohmann::json& value) {
  return holds_auth_code(value);
}

}  // namespace zrs
