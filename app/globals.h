// Process-wide state: the configuration directory and the guard's running flag, and the gate
// that keeps the management routes closed while the guard is down.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "utils/token.h"

namespace zrs {

#ifdef _WIN32
inline constexpr bool IS_WIN = true;
#else
inline constexpr bool IS_WIN = false;
#endif

// Set once from --conf before the HTTP application is created; read-only afterwards.
extern std::string CONF_PATH;

// Whether the last check that wrote it saw the guard process. False at start-up.
extern std::atomic<bool> ZRS_RUNNING;

inline constexpr std::string_view kGuardDownMessage =
    "澜岫服务未启动，请先启动服务后再操作接口";

// `handler` behind the running gate: 403 {code, message} while ZRS_RUNNING is false, before any
// body is read.
RouteHandler check_api_enabled(RouteHandler handler);

}  // namespace zrs
