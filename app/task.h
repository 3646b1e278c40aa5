// The supervision thread: checks every 60 s whether the guard runs and stores it in ZRS_RUNNING.
#pragma once

namespace zrs {

// Starts the supervision thread (detached, never joined, named "zrs-supervisor") and returns at
// once. Called once. The interval is 60 s unless ZRS_MANAGE_CHECK_INTERVAL (whole seconds, >= 1,
// read here) says otherwise; that variable exists for tests.
void start_background_task();

// The thread's body: check, store, write two trace lines, sleep 60 s; forever.
[[noreturn]] void toggle_api_flag();

}  // namespace zrs
