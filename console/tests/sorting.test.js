import { describe, expect, test } from 'vitest'
import { ariaSort, bodySizes, nextSort, sortRows } from '../src/lib/sorting.js'
import { bodySizesTitle, formatBodySizes, formatSize } from '../src/lib/format.js'

const rows = [
  { id: 'a', method: 'POST', status_code: 404, host: 'b.test', response_body_size: 10, duration_ms: 5, timestamp: '2024-01-01T00:00:02Z' },
  { id: 'b', method: 'GET', status_code: 200, host: 'a.test', response_body_size: 300, duration_ms: 50, timestamp: '2024-01-01T00:00:01Z' },
  { id: 'c', method: 'GET', status_code: 0, host: 'c.test', response_body: 'xxxx', timestamp: '2024-01-01T00:00:03Z' },
]
const ids = (list) => list.map((r) => r.id).join('')

test.each([
  [{ key: 'method', dir: 'asc' }, 'bca'],
  [{ key: 'method', dir: 'desc' }, 'abc'],
  [{ key: 'status', dir: 'asc' }, 'cba'],
  [{ key: 'host', dir: 'desc' }, 'cab'],
  [{ key: 'responseSize', dir: 'asc' }, 'cab'],
  [{ key: 'duration', dir: 'desc' }, 'bac'],
  [{ key: 'time', dir: 'asc' }, 'bac'],
  [null, 'abc'],
])('sorted by %j: %s (ties keep arrival order)', (sort, order) => {
  expect(ids(sortRows(rows, sort))).toBe(order)
})

test('a heading click cycles ascending, descending, arrival order', () => {
  const first = nextSort(null, 'host')
  const second = nextSort(first, 'host')
  expect([first, second, nextSort(second, 'host'), nextSort(second, 'url')]).toEqual([
    { key: 'host', dir: 'asc' },
    { key: 'host', dir: 'desc' },
    null,
    { key: 'url', dir: 'asc' },
  ])
  expect([ariaSort(first, 'host'), ariaSort(second, 'host'), ariaSort(first, 'url')]).toEqual(['ascending', 'descending', 'none'])
  expect(sortRows(rows, null)).toBe(rows)
})

test.each([
  [undefined, '-'],
  [0, '0 B'],
  [1023, '1023 B'],
  [1536, '1.5 KB'],
  [1048576, '1.0 MB'],
  [10 * 1048576 + 1, '10.0 MB'],
])('size %j reads %s', (bytes, text) => {
  expect(formatSize(bytes)).toBe(text)
})

describe('body sizes on the wire and decoded', () => {
  const sized = [
    { id: 'a', response_body_size: 50, response_body_wire_size: 900, response_body_decoded_size: 1000 },
    { id: 'b', response_body_size: 10, response_body_wire_size: 100, response_body_decoded_size: 5000 },
    // Older records without the sizes: the kept body's, from the summary or the body itself.
    { id: 'c', response_body_size: 300 },
    { id: 'd', response_body: 'xxxx' },
  ]
  test.each([
    [{ key: 'responseSize', dir: 'asc' }, 'dbca'],
    [{ key: 'responseDecodedSize', dir: 'asc' }, 'dcab'],
    [{ key: 'responseDecodedSize', dir: 'desc' }, 'bacd'],
  ])('sorted by %j: %s', (sort, order) => {
    expect(ids(sortRows(sized, sort))).toBe(order)
  })
  test.each([
    [sized[0], { wire: 900, decoded: 1000 }, '900 B / 1000 B'],
    [sized[1], { wire: 100, decoded: 5000 }, '100 B / 4.9 KB'],
    [sized[2], { wire: 300, decoded: 300 }, '300 B'],
    [sized[3], { wire: 4, decoded: 4 }, '4 B'],
  ])('%j reads %j as %s', (row, sizes, text) => {
    expect(bodySizes(row, 'response')).toEqual(sizes)
    expect(formatBodySizes(sizes)).toBe(text)
  })
  test('the tooltip gives exact bytes', () => {
    expect(bodySizesTitle({ wire: 12345, decoded: 49152 })).toBe('传输 12345 B / 解码 49152 B')
  })
  test('a request without its own sizes falls back to its kept body', () => {
    expect(bodySizes({ request_body: 'abc', response_body_wire_size: 1, response_body_decoded_size: 2 }, 'request')).toEqual({
      wire: 3,
      decoded: 3,
    })
  })
})
