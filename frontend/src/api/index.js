import { create_client } from './http.js'
import { session, token_expired } from '../stores/session.js'
import { password_digest } from '../utils/digest.js'

// Hooks that the application fills in at start (main.js): what to do when
// the session ends and when the running gate refuses a call.
export const hooks = {
  unauthorized: () => {},
  gate_closed: () => {},
}

export const client = create_client({
  fetch_fn: (...args) => fetch(...args),
  get_token: () => session.token(),
  is_expired: (t) => token_expired(t),
  on_unauthorized: (message, reason) => hooks.unauthorized(message, reason),
  on_gate_closed: (message) => hooks.gate_closed(message),
})

const seg = (id) => encodeURIComponent(String(id))

// Sign-in and account.
export const login = (username, password) =>
  client.post('/api/login', { username, password: password_digest(password) }, { auth: false })

export const change_password = (old_password, new_password) =>
  client.post(
    '/api/change_password',
    {
      oldPassword: password_digest(old_password),
      newPassword: password_digest(new_password),
      usercode: new_password,
    },
    { own_401: true },
  )

// The guard service itself.
export const get_server_status = () => client.get('/api/server/status')
export const set_server_status = (status) => client.put('/api/server/status', { status })

// Settings and counters.
export const get_server = () => client.get('/api/server')
export const update_server_name = (name) => client.put('/api/server', { name })
export const update_authcode_mode = (mode, minute) =>
  client.put('/api/server/authcode', mode === 'interval' ? { mode, minute } : { mode })
export const update_register_status = (status) => client.put('/api/server/register', { status })

// Whitelist devices.
export const list_devices = (query) => client.get('/api/dev', { query })
export const add_device = () => client.post('/api/dev', {})
export const delete_device = (id) => client.del(`/api/dev/${seg(id)}`)
export const set_device_status = (id, status) => client.put(`/api/dev/${seg(id)}/status`, { status })

// Access rules.
export const list_rules = (query) => client.get('/api/rule', { query })
export const add_rule = (body) => client.post('/api/rule', body)
export const update_rule = (id, body) => client.put(`/api/rule/${seg(id)}`, body)
export const set_default_action = (status) => client.put('/api/rule/global', { status })
export const delete_rule = (id) => client.del(`/api/rule/${seg(id)}`)

// Filter log.
export const list_log = (query) => client.get('/api/log', { query })

// Registration servers.
export const list_centers = (query) => client.get('/api/center', { query })
export const register_center = (body) => client.post('/api/center', body)
export const update_center = (id, body) => client.put(`/api/center/${seg(id)}`, body)
export const delete_center = (id) => client.del(`/api/center/${seg(id)}`)
export const connect_center = (id) => client.post(`/api/center/connect/${seg(id)}`, {})
