import { expect, test } from 'vitest'
import { ariaSort, nextSort, sortRows } from '../src/lib/sorting.js'
import { formatSize } from '../src/lib/format.js'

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
