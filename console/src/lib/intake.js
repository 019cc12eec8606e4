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
 * The live rows and the part of them the filter shows, both oldest first, kept up to date
 * batch by batch: a batch costs work in proportion to its own size (plus the trimmed rows),
 * not to the whole list, and only a change of filter tests every row again.
 * A record whose id is already listed replaces that row (duplicate ids would break the keyed
 * table); only the newest `max` rows stay when `max` is known. The arrays are changed in
 * place; callers that render them must be told after each change.
 */
export function createLiveRows() {
  const rows = []
  let shown = []
  const byId = new Map()
  let test = () => true

  function refilter() {
    shown = rows.filter(test)
  }

  function replace(record) {
    const old = byId.get(record.id)
    byId.set(record.id, record)
    rows[rows.lastIndexOf(old)] = record
    const at = shown.lastIndexOf(old)
    if (at !== -1 && test(record)) shown[at] = record
    else if (at !== -1 || test(record)) refilter() // rare: only at start, when list and stream overlap
  }

  function trim(max) {
    const excess = rows.length - max
    if (max <= 0 || excess <= 0) return
    const dropped = rows.splice(0, excess)
    let shownDropped = 0
    for (const record of dropped) {
      byId.delete(record.id)
      if (shown[shownDropped] === record) shownDropped++
    }
    if (shownDropped) shown.splice(0, shownDropped)
  }

  return {
    get rows() {
      return rows
    },
    get shown() {
      return shown
    },
    /** Tests every row with `predicate`, which stays the filter of later batches. */
    setFilter(predicate) {
      test = predicate
      refilter()
    },
    /** Replaces all rows. */
    reset(records = []) {
      rows.length = 0
      byId.clear()
      for (const record of records) {
        if (byId.has(record.id)) {
          rows[rows.lastIndexOf(byId.get(record.id))] = record
        } else {
          rows.push(record)
        }
        byId.set(record.id, record)
      }
      refilter()
    },
    /** Appends a batch; `added` counts the new records, `anyShown` whether one passes the filter. */
    append(batch, max) {
      let added = 0
      let anyShown = false
      for (const record of batch) {
        const passes = test(record)
        anyShown ||= passes
        if (byId.has(record.id)) {
          replace(record)
          continue
        }
        byId.set(record.id, record)
        rows.push(record)
        if (passes) shown.push(record)
        added++
      }
      trim(max)
      return { added, anyShown }
    },
  }
}
