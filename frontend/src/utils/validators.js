import { split_multi } from './multi.js'

// Form checks shared by the pages. Each `is_*` answers true or false; the
// `check_*` helpers answer null when the value is fine, or the key of the
// message to show (looked up in the i18n tables under `valid.`).

export function is_ipv4(text) {
  if (typeof text !== 'string') return false
  const parts = text.split('.')
  if (parts.length !== 4) return false
  return parts.every((p) => /^(0|[1-9]\d{0,2})$/.test(p) && Number(p) <= 255)
}

export function ipv4_to_number(text) {
  return text.split('.').reduce((acc, p) => acc * 256 + Number(p), 0)
}

// "a.b.c.d-e.f.g.h": two addresses, the first not above the second.
export function is_ip_range(text) {
  if (typeof text !== 'string') return false
  const m = /^([0-9.]+)-([0-9.]+)$/.exec(text)
  if (!m) return false
  if (!is_ipv4(m[1]) || !is_ipv4(m[2])) return false
  return ipv4_to_number(m[1]) <= ipv4_to_number(m[2])
}

export function is_port(value) {
  const text = String(value ?? '').trim()
  if (!/^\d{1,5}$/.test(text)) return false
  const n = Number(text)
  return n >= 1 && n <= 65535
}

// An optional list of ports ("80,443"); empty is allowed.
export function check_port_list(text) {
  const items = split_multi(text)
  if (items.length === 0) return null
  if (!items.every(is_port)) return 'port'
  if (new Set(items.map(Number)).size !== items.length) return 'duplicate'
  return null
}

// An optional list of address ranges; empty is allowed.
export function check_ip_range_list(text) {
  const items = split_multi(text)
  if (items.length === 0) return null
  if (!items.every(is_ip_range)) return 'ipRange'
  return null
}

// "YYYY-MM-DD HH:MM:SS", a real calendar date and time.
export function is_date_time(text) {
  if (typeof text !== 'string') return false
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text)
  if (!m) return false
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number)
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return false
  const days = new Date(Date.UTC(y, mo, 0)).getUTCDate()
  return d >= 1 && d <= days
}

// Optional IPv4 address filter; empty is allowed.
export function check_optional_ipv4(text) {
  const t = String(text ?? '').trim()
  if (t === '') return null
  return is_ipv4(t) ? null : 'ipv4'
}

export function check_optional_port(text) {
  const t = String(text ?? '').trim()
  if (t === '') return null
  return is_port(t) ? null : 'port'
}

// Turns a check_* helper into an Element Plus form rule.
export function rule_from(check, t) {
  return {
    trigger: 'blur',
    validator(_rule, value, callback) {
      const key = check(value)
      if (key) callback(new Error(t(`valid.${key}`)))
      else callback()
    },
  }
}
