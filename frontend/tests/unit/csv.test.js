import { describe, expect, it } from 'vitest'
import { to_csv, csv_cell } from '../../src/utils/csv.js'
import { log_stats, bucket_unit } from '../../src/utils/log_stats.js'

describe('csv_cell', () => {
  const cases = [
    ['plain', 'abc', 'abc'],
    ['comma', 'a,b', '"a,b"'],
    ['quote', 'say "hi"', '"say ""hi"""'],
    ['newline', 'a\nb', '"a\nb"'],
    ['null', null, ''],
    ['number', 443, '443'],
    ['formula', '=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"'],
    ['at sign', '@cmd', "'@cmd"],
    ['minus text', '-1+1', "'-1+1"],
    ['chinese', '放行', '放行'],
  ]
  it.each(cases)('%s', (_n, value, expected) => expect(csv_cell(value)).toBe(expected))
})

describe('to_csv', () => {
  it('writes a header and one CRLF line per row, in column order', () => {
    const rows = [
      { Time: '2024-01-01 00:00:01', Process: null, SrcIp: '10.0.0.1', SrcPort: 5000, Action: 'P' },
      { Time: '2024-01-01 00:00:02', Process: 'a,b.exe', SrcIp: '10.0.0.2', SrcPort: 5001, Action: 'D' },
    ]
    const cols = [
      { key: 'Time', title: '时间' },
      { key: 'Process', title: 'Process' },
      { key: 'SrcIp', title: 'Src' },
      { key: 'SrcPort', title: 'Port' },
      { key: 'Action', title: 'Action', format: (v) => (v === 'P' ? 'pass' : 'block') },
    ]
    expect(to_csv(rows, cols)).toBe(
      '时间,Process,Src,Port,Action\r\n' +
        '2024-01-01 00:00:01,,10.0.0.1,5000,pass\r\n' +
        '2024-01-01 00:00:02,"a,b.exe",10.0.0.2,5001,block\r\n',
    )
  })
  it('an empty list gives the header alone', () => {
    expect(to_csv([], [{ key: 'a', title: 'A' }])).toBe('A\r\n')
  })
})

describe('log statistics', () => {
  it('counts actions and rule kinds and buckets by minute over a short span', () => {
    const entries = [
      { Time: '2024-01-01 10:00:05', Action: 'P', Rule: 'GR' },
      { Time: '2024-01-01 10:00:50', Action: 'D', Rule: 'UD' },
      { Time: '2024-01-01 10:02:00', Action: 'D', Rule: 'UK' },
      { Time: '2024-01-01 10:02:10', Action: 'X', Rule: 'ZZ' },
    ]
    const s = log_stats(entries)
    expect(s.unit).toBe('minute')
    expect(s.labels).toEqual(['2024-01-01 10:00', '2024-01-01 10:02'])
    expect(s.permit).toEqual([1, 0])
    expect(s.deny).toEqual([1, 1])
    expect(s.actions).toEqual({ P: 1, D: 2, X: 1 })
    expect(s.rules).toEqual({ GR: 1, UD: 1, UK: 1, ZZ: 1 })
  })
  it('chooses hours and days for longer spans', () => {
    expect(bucket_unit([{ Time: '2024-01-01 00:00:00' }, { Time: '2024-01-02 00:00:00' }])).toBe('hour')
    expect(bucket_unit([{ Time: '2024-01-01 00:00:00' }, { Time: '2024-02-01 00:00:00' }])).toBe('day')
    expect(bucket_unit([])).toBe('minute')
  })
  it('handles 100,000 entries', () => {
    const entries = Array.from({ length: 100000 }, (_, i) => ({
      Time: `2024-01-01 ${String(Math.floor(i / 3600) % 24).padStart(2, '0')}:${String(Math.floor(i / 60) % 60).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`,
      Action: i % 3 ? 'P' : 'D',
      Rule: 'GR',
    }))
    const s = log_stats(entries)
    expect(s.permit.reduce((a, b) => a + b, 0) + s.deny.reduce((a, b) => a + b, 0)).toBe(100000)
  })
})
