import { reactive } from 'vue'
import { get_server_status, set_server_status } from '../api/index.js'

// What the console knows about the guard service: whether it runs (from
// GET /api/server/status, every 15 s while signed in), whether the running
// gate refused a call, and a start or stop in progress. The PUT answers only
// once the service has seen the guard come or go, which takes up to about
// 25 s, so the progress is an estimate over that time.
export const POLL_MS = 15000
export const EXPECTED_SWITCH_MS = 25000

export const guard = reactive({
  running: null, // null until the first answer
  gate_closed: false,
  gate_message: '', // the running gate's own words, as the service sent them
  switching: '', // '' | 'start' | 'stop'
  progress: 0,
  last_message: '',
  // Bumped whenever the guard comes up, so pages can reload.
  generation: 0,
})

let poll_timer = null
let progress_timer = null

function set_running(value) {
  const was_down = guard.running === false || guard.gate_closed
  guard.running = value
  if (value) {
    guard.gate_closed = false
    if (was_down) guard.generation++
  }
}

export async function refresh_status() {
  try {
    const res = await get_server_status()
    set_running(Boolean(res.data && res.data.status))
  } catch {
    // A 401 has already ended the session; anything else leaves the last
    // known state.
  }
}

export function gate_closed(message = '') {
  guard.gate_closed = true
  if (message) guard.gate_message = message
  guard.running = false
}

export function start_polling() {
  stop_polling()
  refresh_status()
  poll_timer = setInterval(refresh_status, POLL_MS)
}

export function stop_polling() {
  if (poll_timer) clearInterval(poll_timer)
  poll_timer = null
}

// Runs start or stop; resolves with {ok, message} carrying the service's
// own message.
export async function switch_guard(action) {
  if (guard.switching) return { ok: false, message: '' }
  guard.switching = action
  guard.progress = 0
  const began = Date.now()
  progress_timer = setInterval(() => {
    const share = (Date.now() - began) / EXPECTED_SWITCH_MS
    guard.progress = Math.min(95, Math.round(share * 100))
  }, 250)
  let outcome
  try {
    const res = await set_server_status(action)
    outcome = { ok: true, message: res.message }
  } catch (e) {
    outcome = { ok: false, message: e.message, unauthorized: e.status === 401 }
  } finally {
    clearInterval(progress_timer)
    progress_timer = null
    guard.progress = 100
  }
  guard.last_message = outcome.message
  if (!outcome.unauthorized) await refresh_status()
  guard.switching = ''
  return outcome
}
