import md5 from 'blueimp-md5'

// The service never sees a plain password at login: the browser sends
// md5(password + SALT) as lower-case hex, computed over the UTF-8 bytes.
export const SALT = '@tivkar'

export function password_digest(password) {
  return md5(String(password ?? '') + SALT)
}
