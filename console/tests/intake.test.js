import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { appendCapped, createBatcher } from '../src/lib/intake.js'

const rec = (id) => ({ id })
const ids = (rows) => rows.map((r) => r.id)

describe('batching', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  test('records pushed within 50 ms are handed over together, in arrival order', () => {
    const flushed = []
    const batcher = createBatcher((batch) => flushed.push(ids(batch)))
    batcher.push(rec('a'))
    vi.advanceTimersByTime(30)
    batcher.push(rec('b'))
    vi.advanceTimersByTime(19)
    expect(flushed).toEqual([])
    vi.advanceTimersByTime(1)
    expect(flushed).toEqual([['a', 'b']])
    batcher.push(rec('c'))
    vi.advanceTimersByTime(50)
    expect(flushed).toEqual([['a', 'b'], ['c']])
  })

  test('cancel drops what is pending and stops the timer', () => {
    const onFlush = vi.fn()
    const batcher = createBatcher(onFlush)
    batcher.push(rec('a'))
    batcher.cancel()
    vi.advanceTimersByTime(100)
    expect(onFlush).not.toHaveBeenCalled()
    batcher.push(rec('b'))
    vi.advanceTimersByTime(50)
    expect(onFlush).toHaveBeenCalledWith([rec('b')])
  })
})

describe('capped rows', () => {
  test.each([
    ['appends below the cap', ['a'], ['b', 'c'], 5, ['a', 'b', 'c'], 2],
    ['keeps only the newest max rows', ['a', 'b'], ['c', 'd', 'e'], 3, ['c', 'd', 'e'], 3],
    ['no cap while max is unknown', ['a'], ['b'], 0, ['a', 'b'], 1],
    ['a batch larger than max', [], ['a', 'b', 'c', 'd'], 2, ['c', 'd'], 4],
  ])('%s', (_, before, batch, max, after, added) => {
    const result = appendCapped(before.map(rec), batch.map(rec), max)
    expect(ids(result.rows)).toEqual(after)
    expect(result.added).toBe(added)
  })

  test('1500 records with max 1000 leave the newest 1000', () => {
    let rows = []
    let received = 0
    for (let start = 0; start < 1500; start += 100) {
      const { rows: next, added } = appendCapped(rows, Array.from({ length: 100 }, (_, i) => rec(String(start + i))), 1000)
      rows = next
      received += added
    }
    expect(received).toBe(1500)
    expect(rows).toHaveLength(1000)
    expect(rows[0].id).toBe('500')
    expect(rows.at(-1).id).toBe('1499')
  })

  test('a record already listed replaces its row instead of adding a second one', () => {
    const before = [rec('a'), { id: 'b', v: 1 }]
    const { rows, added } = appendCapped(before, [{ id: 'b', v: 2 }, rec('c')], 10)
    expect(rows).toEqual([rec('a'), { id: 'b', v: 2 }, rec('c')])
    expect(added).toBe(1)
    expect(before[1].v).toBe(1)
  })
})
