import { expect, test } from 'vitest'
import { waterfallBar, waterfallScale } from '../src/lib/waterfall.js'

const at = (ms) => new Date(Date.UTC(2024, 0, 1, 0, 0, 0, ms)).toISOString()
const kept = { dns: -1, connect: -1, ssl: -1, send: 0, wait: 50, receive: 50 }
const fresh = { dns: 10, connect: 20, ssl: 30, send: 0, wait: 100, receive: 40 }

test('the axis runs from the earliest start to the latest end of the rows given', () => {
  expect(waterfallScale([])).toBeNull()
  expect(waterfallScale([{ timestamp: 'not a time' }])).toBeNull()
  expect(waterfallScale([{ timestamp: at(0) }])).toEqual({ start: Date.parse(at(0)), span: 1 })
  const rows = [
    { timestamp: at(100), duration_ms: 300 },
    { timestamp: at(0), duration_ms: 100 },
    { timestamp: at(200), duration_ms: 0 },
  ]
  expect(waterfallScale(rows)).toEqual({ start: Date.parse(at(0)), span: 400 })
})

test.each([
  ['unmeasured row: one plain segment', { timestamp: at(100), duration_ms: 100 }, 25, 25, [['total', 100]]],
  ['waiting row: no length', { timestamp: at(400), duration_ms: 0 }, 100, 0, []],
  [
    'kept connection: proxy share, then send/wait/receive',
    { timestamp: at(0), duration_ms: 200, timings: kept },
    0,
    50,
    [
      ['proxy', 50],
      ['wait', 25],
      ['receive', 25],
    ],
  ],
  [
    'fresh connection: every phase, the proxy share too',
    { timestamp: at(200), duration_ms: 200, timings: fresh },
    50,
    50,
    [
      ['dns', 5],
      ['connect', 10],
      ['ssl', 15],
      ['wait', 50],
      ['receive', 20],
    ],
  ],
  [
    'phases longer than the rounded duration set the length',
    { timestamp: at(0), duration_ms: 99, timings: kept },
    0,
    25,
    [
      ['wait', 50],
      ['receive', 50],
    ],
  ],
])('%s', (_, row, left, width, segments) => {
  const scale = { start: Date.parse(at(0)), span: 400 }
  const bar = waterfallBar(row, scale)
  expect(bar.left).toBeCloseTo(left)
  expect(bar.width).toBeCloseTo(width)
  expect(bar.segments.map((s) => [s.key, Math.round(s.width * 100) / 100])).toEqual(segments)
})

test('a row without a time, or no axis, has no bar', () => {
  expect(waterfallBar({ timestamp: '' }, { start: 0, span: 1 })).toBeNull()
  expect(waterfallBar({ timestamp: at(0) }, null)).toBeNull()
})
