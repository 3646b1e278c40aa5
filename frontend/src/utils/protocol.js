// The filter log names protocols by their IP protocol numbers; rules and
// people use names.
export const PROTOCOL_NUMBERS = { tcp: '6', udp: '17', icmp: '1' }

export function protocol_name(number) {
  const n = String(number ?? '')
  for (const [name, num] of Object.entries(PROTOCOL_NUMBERS)) if (num === n) return name
  return n
}

export function protocol_number(name) {
  return PROTOCOL_NUMBERS[String(name ?? '').toLowerCase()] ?? ''
}
