import { describe, expect, it, vi } from 'vitest'
import { create_client, build_query, ApiError } from '../../src/api/http.js'

// A fetch stand-in that answers with one status and body and records the call.
function fake_fetch(status, body, { raw = false, statusText = '' } = {}) {
  const calls = []
  const fn = vi.fn(async (url, init) => {
    calls.push({ url, init })
    const text = raw ? body : JSON.stringify(body)
    return { status, ok: status >= 200 && status < 300, statusText, text: async () => text }
  })
  fn.calls = calls
  return fn
}

function client_with(fetch_fn, overrides = {}) {
  const events = { unauthorized: [], gate: [] }
  const client = create_client({
    fetch_fn,
    get_token: () => 'tok.en.x',
    on_unauthorized: (m, r) => events.unauthorized.push([m, r]),
    on_gate_closed: (m) => events.gate.push(m),
    ...overrides,
  })
  return { client, events }
}

describe('request shape', () => {
  it('sends the bearer token, JSON body and query', async () => {
    const f = fake_fetch(200, { code: 200, message: '查询成功！', data: { total: 0, list: [] } })
    const { client } = client_with(f)
    await client.put('/api/dev/7/status', { status: 'disable' }, { query: { a: '1' } })
    const { url, init } = f.calls[0]
    expect(url).toBe('/api/dev/7/status?a=1')
    expect(init.method).toBe('PUT')
    expect(init.headers.Authorization).toBe('Bearer tok.en.x')
    expect(init.headers['Content-Type']).toBe('application/json')
    expect(JSON.parse(init.body)).toEqual({ status: 'disable' })
  })

  it('login goes without a token', async () => {
    const f = fake_fetch(200, { code: 200, message: '登录成功', token: 't' })
    const { client } = client_with(f, { get_token: () => '' })
    const res = await client.post('/api/login', { username: 'admin', password: 'x' }, { auth: false })
    expect(res.token).toBe('t')
    expect(f.calls[0].init.headers.Authorization).toBeUndefined()
  })

  it('build_query leaves out empty and absent values and keeps the rest', () => {
    expect(build_query({ a: '', b: null, c: undefined, d: ' x ', e: 0, f: '2024-01-02 03:04:05' })).toBe(
      '?d=x&e=0&f=2024-01-02+03%3A04%3A05',
    )
    expect(build_query({})).toBe('')
  })
})

describe('envelope handling', () => {
  const cases = [
    // name, status, body, expected rejection {status, message}
    ['tool failure', 500, { code: 500, message: '删除设备异常：boom', data: {} }, { status: 500, message: '删除设备异常：boom' }],
    ['bad request', 400, { code: 400, message: '无效的协议' }, { status: 400, message: '无效的协议' }],
    ['failed login is 500', 500, { code: 500, message: '用户名或密码错误' }, { status: 500, message: '用户名或密码错误' }],
    ['bad output 501', 501, { code: 501, message: 'not json' }, { status: 501, message: 'not json' }],
  ]
  it.each(cases)('%s rejects with the service message as it stands', async (_n, status, body, expected) => {
    const { client } = client_with(fake_fetch(status, body))
    const err = await client.get('/api/x').catch((e) => e)
    expect(err).toBeInstanceOf(ApiError)
    expect(err.status).toBe(expected.status)
    expect(err.message).toBe(expected.message)
    expect(err.body).toEqual(body)
  })

  it('keeps data of a failed list answer', async () => {
    const body = { code: 400, message: '时间格式错误（正确格式：YYYY-MM-DD HH:MM:SS）', data: { total: 1, list: [{ DeviceID: 1 }] } }
    const { client } = client_with(fake_fetch(400, body))
    const err = await client.get('/api/dev').catch((e) => e)
    expect(err.body.data.list).toHaveLength(1)
  })

  it('resolves with the whole envelope on 200, also with basic instead of data', async () => {
    const body = { code: 200, message: '查询成功！', basic: { ServerName: 'g' } }
    const { client } = client_with(fake_fetch(200, body))
    expect(await client.get('/api/server')).toEqual(body)
  })

  it('a body that is not JSON (HTTP layer refusal) gives the status line', async () => {
    const { client } = client_with(fake_fetch(415, 'Unsupported Media Type', { raw: true, statusText: 'Unsupported Media Type' }))
    const err = await client.post('/api/dev', {}).catch((e) => e)
    expect(err.status).toBe(415)
    expect(err.message).toBe('HTTP 415 Unsupported Media Type')
  })

  it('a network failure is status 0', async () => {
    const { client } = client_with(async () => {
      throw new TypeError('Failed to fetch')
    })
    const err = await client.get('/api/dev').catch((e) => e)
    expect(err.status).toBe(0)
    expect(err.message).toBe('Failed to fetch')
  })
})

describe('401 and 403 handling', () => {
  it.each(['Token is missing', 'Token is invalid or expired'])('401 %j ends the session', async (message) => {
    const { client, events } = client_with(fake_fetch(401, { code: 401, message }))
    const err = await client.get('/api/dev').catch((e) => e)
    expect(err.status).toBe(401)
    expect(events.unauthorized).toEqual([[message, 'expired']])
  })

  it('the password change keeps its own 401 "旧密码错误" without signing out', async () => {
    const { client, events } = client_with(fake_fetch(401, { code: 401, message: '旧密码错误' }))
    const err = await client.post('/api/change_password', {}, { own_401: true }).catch((e) => e)
    expect(err.message).toBe('旧密码错误')
    expect(err.own_401).toBe(true)
    expect(events.unauthorized).toEqual([])
  })

  it('the password change still signs out on the token check 401', async () => {
    const { client, events } = client_with(fake_fetch(401, { code: 401, message: 'Token is invalid or expired' }))
    await client.post('/api/change_password', {}, { own_401: true }).catch((e) => e)
    expect(events.unauthorized).toHaveLength(1)
  })

  it('an expired token is not sent at all', async () => {
    const f = fake_fetch(200, { code: 200, message: 'ok' })
    const { client, events } = client_with(f, { is_expired: () => true })
    const err = await client.get('/api/dev').catch((e) => e)
    expect(err.status).toBe(401)
    expect(f).not.toHaveBeenCalled()
    expect(events.unauthorized).toHaveLength(1)
  })

  it('no token at all is not sent either', async () => {
    const f = fake_fetch(200, { code: 200, message: 'ok' })
    const { client, events } = client_with(f, { get_token: () => '' })
    const err = await client.get('/api/dev').catch((e) => e)
    expect(err.message).toBe('Token is missing')
    expect(f).not.toHaveBeenCalled()
    expect(events.unauthorized).toHaveLength(1)
  })

  it('403 of the running gate reports the gate closed', async () => {
    const message = '澜岫服务未启动，请先启动服务后再操作接口'
    const { client, events } = client_with(fake_fetch(403, { code: 403, message }))
    const err = await client.get('/api/rule').catch((e) => e)
    expect(err.gate_closed).toBe(true)
    expect(err.message).toBe(message)
    expect(events.gate).toEqual([message])
    expect(events.unauthorized).toEqual([])
  })
})
