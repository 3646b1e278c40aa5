import { describe, expect, it } from 'vitest'
import { password_digest, SALT } from '../../src/utils/digest.js'

// Expected values computed with: printf '%s' '<password>@tivkar' | md5sum
describe('password_digest', () => {
  const cases = [
    ['admin123', '9fdd97f7f45f3a9bd5a276a51b27f4a6'],
    ['', 'ac5e63a3b1f95a17bef0b290c011e87b'], // the salt alone
    ['密码', '2406899f13baa209f8b11feef9af0f5f'], // UTF-8 bytes, not UTF-16
    ['P@ss w0rd!', '0fc4b97ea801aca881e8d3049edfe086'],
  ]
  it.each(cases)('digest of %j', (password, expected) => {
    expect(password_digest(password)).toBe(expected)
  })
  it('uses the service salt and lower-case hex', () => {
    expect(SALT).toBe('@tivkar')
    expect(password_digest('admin123')).toMatch(/^[0-9a-f]{32}$/)
  })
})
