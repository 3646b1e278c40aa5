import { describe, expect, it } from 'vitest'
import { create_session, token_claims, token_expired, TOKEN_KEY } from '../../src/stores/session.js'

const b64url = (obj) => btoa(JSON.stringify(obj)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
const token = (claims) => `${b64url({ alg: 'HS256', typ: 'JWT' })}.${b64url(claims)}.sig`

function memory_storage() {
  const m = new Map()
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m }
}

describe('token expiry', () => {
  const exp = 1_700_000_000
  const cases = [
    ['a second before exp', (exp - 1) * 1000, false],
    ['at exp', exp * 1000, true],
    ['after exp', (exp + 60) * 1000, true],
  ]
  it.each(cases)('%s', (_n, now, expired) => {
    expect(token_expired(token({ username: 'admin', exp }), now)).toBe(expired)
  })
  it('reads claims and refuses what is not a token', () => {
    expect(token_claims(token({ username: 'admin', exp }))).toEqual({ username: 'admin', exp })
    expect(token_claims('nope')).toBeNull()
    expect(token_claims('a.%%%.c')).toBeNull()
    expect(token_expired('nope')).toBe(false)
  })
})

describe('session', () => {
  it('keeps the token in the given storage and forgets it on sign-out', () => {
    const storage = memory_storage()
    const s = create_session(storage)
    const tk = token({ username: 'admin', exp: Math.floor(Date.now() / 1000) + 3600 })
    s.sign_in(tk, 'admin')
    expect(storage.getItem(TOKEN_KEY)).toBe(tk)
    expect(s.signed_in()).toBe(true)
    s.sign_out('expired', 'Token is invalid or expired')
    expect(storage.getItem(TOKEN_KEY)).toBeNull()
    expect(s.signed_in()).toBe(false)
    expect(s.state.notice).toBe('expired')
    expect(s.state.notice_message).toBe('Token is invalid or expired')
  })
  it('a stored token past its exp is not a session', () => {
    const storage = memory_storage()
    storage.setItem(TOKEN_KEY, token({ username: 'admin', exp: 1 }))
    expect(create_session(storage).signed_in()).toBe(false)
  })
})
