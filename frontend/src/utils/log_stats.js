// Counts for the filter log page, done in one pass so that 100,000 entries
// stay cheap. Times are "YYYY-MM-DD HH:MM:SS", so a prefix of the text is a
// bucket and text order is time order.

const BUCKET_LENGTH = { minute: 16, hour: 13, day: 10 }

function seconds(text) {
  const [d, t] = text.split(' ')
  const [y, mo, da] = d.split('-').map(Number)
  const [h, mi, s] = (t || '0:0:0').split(':').map(Number)
  return Date.UTC(y, mo - 1, da, h, mi, s) / 1000
}

// Chooses the bucket size from the span of the entries: minutes up to six
// hours, hours up to four days, days beyond.
export function bucket_unit(entries) {
  let min = null
  let max = null
  for (const e of entries) {
    const t = e.Time
    if (typeof t !== 'string' || t.length < 19) continue
    if (min === null || t < min) min = t
    if (max === null || t > max) max = t
  }
  if (min === null) return 'minute'
  const span = seconds(max) - seconds(min)
  if (span <= 6 * 3600) return 'minute'
  if (span <= 4 * 86400) return 'hour'
  return 'day'
}

// {unit, labels, permit, deny, actions: {P, D, ...}, rules: {GR, ...}}
export function log_stats(entries) {
  const unit = bucket_unit(entries)
  const len = BUCKET_LENGTH[unit]
  const buckets = new Map()
  const actions = {}
  const rules = {}
  for (const e of entries) {
    actions[e.Action] = (actions[e.Action] || 0) + 1
    rules[e.Rule] = (rules[e.Rule] || 0) + 1
    if (typeof e.Time !== 'string') continue
    const key = e.Time.slice(0, len)
    let b = buckets.get(key)
    if (!b) {
      b = { permit: 0, deny: 0 }
      buckets.set(key, b)
    }
    if (e.Action === 'P') b.permit++
    else if (e.Action === 'D') b.deny++
  }
  const labels = [...buckets.keys()].sort()
  return {
    unit,
    labels,
    permit: labels.map((k) => buckets.get(k).permit),
    deny: labels.map((k) => buckets.get(k).deny),
    actions,
    rules,
  }
}
