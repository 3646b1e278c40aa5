// The one way to the service.
//
// Every answer of the API is a JSON object {code, message, ...} whose HTTP
// status equals `code`. A request resolves with that object when code is
// 200 and rejects with an ApiError otherwise; the error keeps the whole body,
// because some failures still carry data (a device list filtered by all but
// a bad time filter, a rule that came back as sent).
//
// Two answers concern the whole console rather than one page:
// - 401 from the token check ("Token is missing", "Token is invalid or
//   expired"): the session is over; on_unauthorized is called and the token
//   forgotten. A request that has its own 401 (the password change answers
//   401 "旧密码错误") passes own_401 and gets the other 401s as plain errors.
// - 403 from the running gate: the guard service is down; on_gate_closed is
//   called so the frame can show its banner.

export const TOKEN_MESSAGES = ['Token is missing', 'Token is invalid or expired']

export class ApiError extends Error {
  constructor(status, message, body = null) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.body = body
  }
  get unauthorized() {
    return this.status === 401 && !this.own_401
  }
  get gate_closed() {
    return this.status === 403
  }
}

export function build_query(query) {
  if (!query) return ''
  const params = new URLSearchParams()
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null) continue
    const text = String(value).trim()
    if (text === '') continue
    params.append(key, text)
  }
  const s = params.toString()
  return s ? '?' + s : ''
}

export function create_client({
  fetch_fn,
  get_token,
  is_expired = () => false,
  on_unauthorized = () => {},
  on_gate_closed = () => {},
  base = '',
}) {
  async function request(method, path, { query, body, auth = true, own_401 = false } = {}) {
    const headers = { Accept: 'application/json' }
    if (auth) {
      const token = get_token()
      if (!token || is_expired(token)) {
        // No point asking the service: the token is gone or past its exp.
        const err = new ApiError(401, token ? 'Token is invalid or expired' : 'Token is missing')
        on_unauthorized(err.message, 'expired')
        throw err
      }
      headers.Authorization = 'Bearer ' + token
    }
    const init = { method, headers }
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(body)
    }

    let response
    try {
      response = await fetch_fn(base + path + build_query(query), init)
    } catch (e) {
      throw new ApiError(0, e && e.message ? e.message : String(e))
    }

    const text = await response.text()
    let parsed = null
    try {
      parsed = text ? JSON.parse(text) : null
    } catch {
      parsed = null
    }
    const envelope = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : null

    if (!envelope) {
      // Refusals of the HTTP layer (415, 404, 405, the generic 500 page)
      // are not envelopes: show their status line.
      const err = new ApiError(
        response.status,
        `HTTP ${response.status}${response.statusText ? ' ' + response.statusText : ''}`,
      )
      if (response.status === 401 && auth) on_unauthorized(err.message, 'expired')
      throw err
    }

    const code = typeof envelope.code === 'number' ? envelope.code : response.status
    const message = typeof envelope.message === 'string' ? envelope.message : ''
    if (code === 200 && response.ok) return envelope

    const err = new ApiError(code, message || `HTTP ${response.status}`, envelope)
    if (code === 401 && auth) {
      if (own_401 && !TOKEN_MESSAGES.includes(message)) {
        err.own_401 = true
      } else {
        on_unauthorized(message, 'expired')
      }
    } else if (code === 403 && auth) {
      on_gate_closed(message)
    }
    throw err
  }

  return {
    request,
    get: (path, opts) => request('GET', path, opts),
    post: (path, body, opts) => request('POST', path, { ...opts, body }),
    put: (path, body, opts) => request('PUT', path, { ...opts, body }),
    del: (path, opts) => request('DELETE', path, opts),
  }
}
