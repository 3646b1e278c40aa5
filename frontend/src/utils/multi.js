// Several values in one rule option.
//
// The rule routes take `port`, `whiteDev`, `whiteIp`, `blackDev` and
// `blackIp` as one text each and hand that text to the guard's command tool
// as a single argument word. The tool reads several values in one word as a
// comma-separated list without spaces:
//
//   port      "80,443"
//   whiteDev  "1,2"  (device ids)  or  "all"
//   whiteIp   "10.0.0.1-10.0.0.9,192.168.1.0-192.168.1.255"
//
// Every page that sends such a value goes through join_multi, and every
// field that lets a person type several values goes through split_multi.
// This is the one place that knows the separator.
export const MULTI_SEPARATOR = ','

// Turns a list (or a single value) into the option text; empty pieces are
// dropped, and an empty list gives ''.
export function join_multi(values) {
  if (values === null || values === undefined) return ''
  const list = Array.isArray(values) ? values : [values]
  return list
    .map((v) => String(v).trim())
    .filter((v) => v !== '')
    .join(MULTI_SEPARATOR)
}

// Reads what a person typed: commas, Chinese commas, semicolons, white
// space and new lines all separate values.
export function split_multi(text) {
  if (text === null || text === undefined) return []
  if (Array.isArray(text)) return text.map((v) => String(v).trim()).filter((v) => v !== '')
  return String(text)
    .split(/[,，;；\s]+/)
    .map((v) => v.trim())
    .filter((v) => v !== '')
}
