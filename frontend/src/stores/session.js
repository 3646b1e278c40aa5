import { reactive } from 'vue'

// The access token lives in sessionStorage: it goes away with the tab and is
// never written anywhere else.
export const TOKEN_KEY = 'zrs-manage.token'
export const USER_KEY = 'zrs-manage.user'

// Reads the claims of a JSON Web Token without checking its signature (the
// service checks it); null when the text is not a token.
export function token_claims(token) {
  if (typeof token !== 'string') return null
  const parts = token.split('.')
  if (parts.length !== 3) return null
  try {
    const b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/')
    const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4)
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0))
    const claims = JSON.parse(new TextDecoder().decode(bytes))
    return claims && typeof claims === 'object' ? claims : null
  } catch {
    return null
  }
}

// True when the token's `exp` (seconds since the epoch) has come. A token
// without a readable `exp` is left to the service to judge.
export function token_expired(token, now_ms = Date.now()) {
  const claims = token_claims(token)
  if (!claims || typeof claims.exp !== 'number') return false
  return now_ms >= claims.exp * 1000
}

export function create_session(storage) {
  const state = reactive({
    token: storage.getItem(TOKEN_KEY) || '',
    user: storage.getItem(USER_KEY) || '',
    // Why the last session ended: '' | 'expired' | 'signedOut', with the
    // service's own message when it gave one.
    notice: '',
    notice_message: '',
  })
  return {
    state,
    token: () => state.token,
    signed_in: () => state.token !== '' && !token_expired(state.token),
    sign_in(token, user) {
      state.token = token
      state.user = user
      state.notice = ''
      state.notice_message = ''
      storage.setItem(TOKEN_KEY, token)
      storage.setItem(USER_KEY, user)
    },
    sign_out(notice = 'signedOut', message = '') {
      state.token = ''
      state.notice = notice
      state.notice_message = message
      storage.removeItem(TOKEN_KEY)
      storage.removeItem(USER_KEY)
    },
  }
}

export const session = create_session(
  typeof sessionStorage !== 'undefined'
    ? sessionStorage
    : { getItem: () => null, setItem() {}, removeItem() {} },
)
