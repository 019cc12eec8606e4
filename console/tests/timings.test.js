import { expect, test } from 'vitest'
import { recordToHarEntry } from '../src/lib/harExport.js'
import { harEntryToRecord } from '../src/lib/harImport.js'
import { formatPhase, phaseRows } from '../src/lib/timings.js'

const base = { method: 'GET', url: 'https://x.test/', duration_ms: 150, timestamp: '2024-05-06T07:08:09.123Z' }

// Record phases, and the HAR timings they export as: TLS inside connect, the duration still the
// time, what the phases leave of it as blocked.
test.each([
  [
    'fresh TLS connection',
    { dns: 1.1, connect: 2.2, ssl: 30.3, send: 0.4, wait: 100, receive: 5.5 },
    150,
    { blocked: 10.5, dns: 1.1, connect: 32.5, send: 0.4, wait: 100, receive: 5.5, ssl: 30.3 },
  ],
  [
    'kept connection',
    { dns: -1, connect: -1, ssl: -1, send: 0.02, wait: 12, receive: 0.3 },
    13,
    { blocked: 0.68, dns: -1, connect: -1, send: 0.02, wait: 12, receive: 0.3, ssl: -1 },
  ],
  [
    'plain HTTP',
    { dns: 0.5, connect: 1, ssl: -1, send: 0, wait: 2, receive: 3 },
    6,
    { blocked: -1, dns: 0.5, connect: 1, send: 0, wait: 2, receive: 3, ssl: -1 },
  ],
])('%s: exported in HAR terms and read back unchanged', (_, timings, duration, har) => {
  const entry = recordToHarEntry({ ...base, duration_ms: duration, timings })
  expect(entry.time).toBe(duration)
  expect(entry.timings).toEqual(har)
  expect(harEntryToRecord(JSON.parse(JSON.stringify(entry))).timings).toEqual(timings)
})

test('entries without a breakdown import without timings and export as before', () => {
  const oldEntry = { ...recordToHarEntry({ ...base, timings: null }) }
  expect(oldEntry.timings).toEqual({ send: 0, wait: 150, receive: 0 })
  const record = harEntryToRecord(oldEntry)
  expect(record.timings).toBeNull()
  expect(recordToHarEntry(record).timings).toEqual({ send: 0, wait: 150, receive: 0 })
})

test("a browser's HAR timings with unknown values import as phases that did not happen", () => {
  const record = harEntryToRecord({ time: 9, timings: { blocked: 3, dns: -1, connect: 4, ssl: 'n/a', send: 1, wait: 2 } })
  expect(record.timings).toEqual({ dns: -1, connect: 4, ssl: -1, send: 1, wait: 2, receive: 0 })
})

test('the proxy share comes first when the duration exceeds the phases; figures as text', () => {
  const rows = phaseRows({ dns: -1, connect: -1, ssl: -1, send: 0.5, wait: 7, receive: 0.5 }, 10)
  expect(rows.map((r) => [r.key, r.ms])).toEqual([
    ['proxy', 2],
    ['dns', -1],
    ['connect', -1],
    ['ssl', -1],
    ['send', 0.5],
    ['wait', 7],
    ['receive', 0.5],
  ])
  expect([-1, 0, 1.234, 12.345, 123.6].map(formatPhase)).toEqual(['—', '0ms', '1.23ms', '12.3ms', '124ms'])
})
