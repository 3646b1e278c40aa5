import { afterEach, describe, expect, it, vi } from 'vitest'
import * as api from '../../src/api/index.js'
import { session } from '../../src/stores/session.js'

function stub_fetch(body = { code: 200, message: 'ok' }) {
  const calls = []
  vi.stubGlobal('fetch', async (url, init) => {
    calls.push({ url, init, body: init.body ? JSON.parse(init.body) : undefined })
    return { status: body.code, ok: body.code === 200, text: async () => JSON.stringify(body) }
  })
  return calls
}
const b64url = (o) => btoa(JSON.stringify(o)).replace(/=+$/, '')
const live_token = () => `${b64url({ alg: 'HS256' })}.${b64url({ username: 'admin', exp: Math.floor(Date.now() / 1000) + 3600 })}.s`

afterEach(() => {
  vi.unstubAllGlobals()
  session.sign_out('')
})

describe('routes and bodies', () => {
  it('login sends the digest, never the plain password', async () => {
    const calls = stub_fetch({ code: 200, message: '登录成功', token: 't' })
    await api.login('admin', 'admin123')
    expect(calls[0].url).toBe('/api/login')
    expect(calls[0].body).toEqual({ username: 'admin', password: '9fdd97f7f45f3a9bd5a276a51b27f4a6' })
  })

  it('change_password sends both digests and the new plain password as usercode', async () => {
    session.sign_in(live_token(), 'admin')
    const calls = stub_fetch({ code: 200, message: '密码修改成功' })
    await api.change_password('admin123', 'n3w')
    expect(calls[0].body).toEqual({
      oldPassword: '9fdd97f7f45f3a9bd5a276a51b27f4a6',
      newPassword: 'bfa69a0aec14cda3febe6696a78d9131', // printf 'n3w@tivkar' | md5sum
      usercode: 'n3w',
    })
  })

  it('path ids are one encoded segment', async () => {
    session.sign_in(live_token(), 'admin')
    const calls = stub_fetch()
    await api.delete_device('a/b')
    await api.set_default_action('deny')
    await api.connect_center(3)
    await api.update_authcode_mode('fix', 30)
    await api.update_authcode_mode('interval', 30)
    expect(calls.map((c) => [c.init.method, c.url, c.body])).toEqual([
      ['DELETE', '/api/dev/a%2Fb', undefined],
      ['PUT', '/api/rule/global', { status: 'deny' }],
      ['POST', '/api/center/connect/3', {}],
      ['PUT', '/api/server/authcode', { mode: 'fix' }],
      ['PUT', '/api/server/authcode', { mode: 'interval', minute: 30 }],
    ])
  })
})
