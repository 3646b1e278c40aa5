import { describe, expect, it } from 'vitest'
import {
  is_ipv4,
  is_ip_range,
  is_port,
  is_date_time,
  check_port_list,
  check_ip_range_list,
  check_optional_ipv4,
} from '../../src/utils/validators.js'
import { join_multi, split_multi } from '../../src/utils/multi.js'
import { protocol_name, protocol_number } from '../../src/utils/protocol.js'

describe('address ranges', () => {
  const cases = [
    ['10.0.0.1-10.0.0.9', true],
    ['10.0.0.1-10.0.0.1', true],
    ['0.0.0.0-255.255.255.255', true],
    ['10.0.0.9-10.0.0.1', false], // first above last
    ['10.0.0.1', false], // a single address is not a range
    ['10.0.0.1 - 10.0.0.9', false],
    ['10.0.0.256-10.0.0.300', false],
    ['10.0.0-10.0.0.9', false],
    ['010.0.0.1-10.0.0.9', false], // leading zero
    ['9.255.255.255-10.0.0.0', true], // compared as numbers, not text
    ['', false],
  ]
  it.each(cases)('is_ip_range(%j) = %s', (text, ok) => expect(is_ip_range(text)).toBe(ok))

  it('lists', () => {
    expect(check_ip_range_list('')).toBeNull()
    expect(check_ip_range_list('1.1.1.1-1.1.1.2, 2.2.2.2-2.2.2.2')).toBeNull()
    expect(check_ip_range_list('1.1.1.1-1.1.1.2,bad')).toBe('ipRange')
  })
  it('single addresses', () => {
    expect(is_ipv4('192.168.1.1')).toBe(true)
    expect(is_ipv4('192.168.1')).toBe(false)
    expect(check_optional_ipv4('')).toBeNull()
    expect(check_optional_ipv4('1.2.3.4.5')).toBe('ipv4')
  })
})

describe('ports', () => {
  const cases = [
    ['1', true],
    ['65535', true],
    ['0', false],
    ['65536', false],
    ['80a', false],
    ['-1', false],
    ['', false],
    [443, true],
  ]
  it.each(cases)('is_port(%j) = %s', (v, ok) => expect(is_port(v)).toBe(ok))
  const lists = [
    ['', null],
    ['80,443', null],
    ['80, 443 8080', null],
    ['80,80', 'duplicate'],
    ['80,0', 'port'],
    ['http', 'port'],
  ]
  it.each(lists)('check_port_list(%j) = %s', (v, key) => expect(check_port_list(v)).toBe(key))
})

describe('date-times', () => {
  const cases = [
    ['2024-02-29 23:59:59', true],
    ['2023-02-29 00:00:00', false],
    ['2024-13-01 00:00:00', false],
    ['2024-01-01', false],
    ['2024-01-01 24:00:00', false],
    ['2024-01-01 00:00:00 ', false],
    ['2024-1-1 0:0:0', false],
  ]
  it.each(cases)('is_date_time(%j) = %s', (v, ok) => expect(is_date_time(v)).toBe(ok))
})

describe('several values in one option', () => {
  it('joins with commas and no spaces', () => {
    expect(join_multi([80, 443])).toBe('80,443')
    expect(join_multi(['all'])).toBe('all')
    expect(join_multi([1, ' 2 ', ''])).toBe('1,2')
    expect(join_multi([])).toBe('')
    expect(join_multi(null)).toBe('')
  })
  it('reads what a person typed', () => {
    expect(split_multi('80, 443，8080;22\n21')).toEqual(['80', '443', '8080', '22', '21'])
    expect(split_multi('  ')).toEqual([])
    expect(split_multi([1, 2])).toEqual(['1', '2'])
  })
})

describe('protocol numbers', () => {
  it('maps both ways', () => {
    expect(protocol_number('TCP')).toBe('6')
    expect(protocol_number('udp')).toBe('17')
    expect(protocol_number('icmp')).toBe('1')
    expect(protocol_number('all')).toBe('')
    expect(protocol_name('17')).toBe('udp')
    expect(protocol_name('47')).toBe('47')
  })
})
