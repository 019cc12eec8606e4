import { describe, expect, test } from 'vitest'
import {
  firstHeaderValue,
  formatDuration,
  formatTime,
  headerRows,
  isImageUrl,
  methodClass,
  statusClass,
  statusLine,
} from '../src/lib/format.js'

describe('time', () => {
  // Built from local wall-clock parts so the cases hold in any zone the tests run in.
  const local = (h, m, s, ms) => new Date(2024, 4, 6, h, m, s, ms).toISOString()
  test.each([
    [local(14, 3, 9, 42), '14:03:09.042'],
    [local(0, 0, 0, 0), '00:00:00.000'],
    [local(23, 59, 59, 999), '23:59:59.999'],
    [undefined, '-'],
    ['', '-'],
    ['garbage', '-'],
  ])('%s → %s', (timestamp, text) => {
    expect(formatTime(timestamp)).toBe(text)
  })

  test('server timestamps with nanoseconds and a zone offset are read', () => {
    const ts = '2024-05-06T07:08:09.123456789+08:00'
    const d = new Date(Date.UTC(2024, 4, 5, 23, 8, 9, 123))
    const pad = (n) => String(n).padStart(2, '0')
    expect(formatTime(ts)).toBe(`${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.123`)
  })
})

test.each([
  [0, '0ms'],
  [1234, '1234ms'],
  [-1, '-'],
  [undefined, '-'],
  [null, '-'],
])('duration %s → %s', (ms, text) => {
  expect(formatDuration(ms)).toBe(text)
})

test.each([
  [200, 'status-2xx'],
  [301, 'status-3xx'],
  [404, 'status-4xx'],
  [503, 'status-5xx'],
  [101, 'status-1xx'],
  [0, ''],
  [undefined, ''],
])('status class of %s is %j', (code, cls) => {
  expect(statusClass(code)).toBe(cls)
})

test.each([
  ['GET', 'method-get'],
  ['Patch', 'method-patch'],
  ['', ''],
  [undefined, ''],
])('method class of %j is %j', (method, cls) => {
  expect(methodClass(method)).toBe(cls)
})

test.each([
  ['https://x.test/a.PNG', true],
  ['https://x.test/a.svg?v=1', true],
  ['https://x.test/a.jpeg', true],
  ['https://x.test/a.gif', true],
  ['https://x.test/p?img=a.png', true],
  ['https://x.test/a.pngs', false],
  [undefined, false],
])('isImageUrl(%j) is %s', (url, image) => {
  expect(isImageUrl(url)).toBe(image)
})

test('header rows join values with ", " and keep the map order; a missing map gives none', () => {
  expect(headerRows({ B: ['1', '2'], A: ['3'] })).toEqual([
    { name: 'B', value: '1, 2' },
    { name: 'A', value: '3' },
  ])
  expect(headerRows(null)).toEqual([])
})

test.each([
  [{ 'Content-Type': ['a', 'b'] }, 'a'],
  [{ 'content-type': ['x'] }, 'x'],
  [{ 'Content-Type': [] }, ''],
  [{}, ''],
  [null, ''],
])('first Content-Type of %j is %j', (headers, value) => {
  expect(firstHeaderValue(headers, 'Content-Type')).toBe(value)
})

test.each([
  [{ status_code: 200, status_text: 'OK' }, '200 OK'],
  [{ status_code: 206, status_text: 'Status 206' }, '206 Status 206'],
  [{ status_code: 0, status_text: '' }, '-'],
])('status line of %j is %j', (record, line) => {
  expect(statusLine(record)).toBe(line)
})
