import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { createBatcher, createLiveRows } from '../src/lib/intake.js'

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

function appendCapped(before, batch, max) {
  const list = createLiveRows()
  list.reset(before)
  const { added } = list.append(batch, max)
  return { rows: list.rows, added }
}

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
    const list = createLiveRows()
    let received = 0
    for (let start = 0; start < 1500; start += 100) {
      received += list.append(
        Array.from({ length: 100 }, (_, i) => rec(String(start + i))),
        1000,
      ).added
    }
    expect(received).toBe(1500)
    expect(list.rows).toHaveLength(1000)
    expect(list.rows[0].id).toBe('500')
    expect(list.rows.at(-1).id).toBe('1499')
  })

  test('a record already listed replaces its row instead of adding a second one', () => {
    const before = [rec('a'), { id: 'b', v: 1 }]
    const { rows, added } = appendCapped(before, [{ id: 'b', v: 2 }, rec('c')], 10)
    expect(rows).toEqual([rec('a'), { id: 'b', v: 2 }, rec('c')])
    expect(added).toBe(1)
    expect(before[1].v).toBe(1)
  })
})

describe('shown rows follow each batch without testing the old rows again', () => {
  const even = (r) => Number(r.id) % 2 === 0
  const numbered = (from, to) => Array.from({ length: to - from }, (_, i) => rec(String(from + i)))

  test('appended, trimmed and replaced rows keep the shown list equal to a full filter', () => {
    const list = createLiveRows()
    list.setFilter(even)
    const seen = []
    const counting = (r) => (seen.push(r.id), even(r))
    list.reset(numbered(0, 10))
    list.setFilter(counting)
    seen.length = 0
    const result = list.append([...numbered(10, 15), { id: '4', v: 2 }, { id: '3', v: 2 }], 8)
    expect(result).toEqual({ added: 5, anyShown: true })
    // Only the batch's records were tested, none of the rows listed before it.
    expect([...new Set(seen)].sort()).toEqual(['10', '11', '12', '13', '14', '3', '4'])
    expect(ids(list.rows)).toEqual(['7', '8', '9', '10', '11', '12', '13', '14'])
    expect(ids(list.shown)).toEqual(ids(list.rows.filter(even)))
  })

  test('a batch that the filter hides reports so, and changing the filter tests every row', () => {
    const list = createLiveRows()
    list.setFilter(even)
    expect(list.append([rec('1'), rec('3')], 0).anyShown).toBe(false)
    expect(list.shown).toEqual([])
    list.setFilter(() => true)
    expect(ids(list.shown)).toEqual(['1', '3'])
    list.reset()
    expect([list.rows.length, list.shown.length]).toEqual([0, 0])
  })
})
