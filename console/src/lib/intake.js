// Batching of stream records and the capped row list they feed.

/** Collects items and hands them over together, at most once per `delay` ms. */
export function createBatcher(onFlush, delay = 50) {
  let pending = []
  let timer = null
  function flush() {
    timer = null
    const batch = pending
    pending = []
    if (batch.length) onFlush(batch)
  }
  return {
    push(item) {
      pending.push(item)
      if (timer === null) timer = setTimeout(flush, delay)
    },
    cancel() {
      clearTimeout(timer)
      timer = null
      pending = []
    },
  }
}

/**
 * Rows after a batch: new records appended in order, a record whose id is already listed
 * replacing that row (duplicate ids would break the keyed table), and only the newest
 * `max` kept when `max` is known. `added` counts the records that were new.
 */
export function appendCapped(rows, batch, max) {
  const next = rows.slice()
  const index = new Map(next.map((row, i) => [row.id, i]))
  let added = 0
  for (const record of batch) {
    const at = index.get(record.id)
    if (at === undefined) {
      index.set(record.id, next.length)
      next.push(record)
      added++
    } else {
      next[at] = record
    }
  }
  return { rows: max > 0 && next.length > max ? next.slice(next.length - max) : next, added }
}
