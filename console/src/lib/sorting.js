// Sorting of the live table by one column; no sort keeps the rows in arrival order.

function keptSize(row, side) {
  const size = row[side + '_body_size']
  if (typeof size === 'number') return size
  return (row[side + '_body'] || '').length
}

/**
 * A body's whole size as it travelled and as decoded (`side` is 'request' or 'response').
 * Records without them (older imports) give the kept body's size for both.
 */
export function bodySizes(row, side) {
  const wire = row[side + '_body_wire_size']
  const decoded = row[side + '_body_decoded_size']
  if (typeof wire === 'number' && typeof decoded === 'number') return { wire, decoded }
  const kept = keptSize(row, side)
  return { wire: kept, decoded: kept }
}

/** Column key → the value it sorts by. */
export const SORT_VALUES = {
  method: (r) => String(r.method || ''),
  url: (r) => String(r.url || ''),
  status: (r) => r.status_code || 0,
  host: (r) => String(r.host || ''),
  type: (r) => String(r.content_type || ''),
  requestSize: (r) => bodySizes(r, 'request').wire,
  requestDecodedSize: (r) => bodySizes(r, 'request').decoded,
  responseSize: (r) => bodySizes(r, 'response').wire,
  responseDecodedSize: (r) => bodySizes(r, 'response').decoded,
  duration: (r) => (typeof r.duration_ms === 'number' ? r.duration_ms : -1),
  time: (r) => Date.parse(r.timestamp) || 0,
}

/** The sort after a click on `key`'s heading: ascending, then descending, then none. */
export function nextSort(sort, key) {
  if (!sort || sort.key !== key) return { key, dir: 'asc' }
  return sort.dir === 'asc' ? { key, dir: 'desc' } : null
}

/** A sorted copy of `rows` (ties keep their order), or `rows` itself without a sort. */
export function sortRows(rows, sort) {
  if (!sort) return rows
  const value = SORT_VALUES[sort.key]
  const sign = sort.dir === 'desc' ? -1 : 1
  const keyed = rows.map((row, i) => ({ row, v: value(row), i }))
  keyed.sort((a, b) => {
    if (a.v < b.v) return -sign
    if (a.v > b.v) return sign
    return a.i - b.i
  })
  return keyed.map((k) => k.row)
}

/** "aria-sort" of a heading. */
export function ariaSort(sort, key) {
  if (!sort || sort.key !== key) return 'none'
  return sort.dir === 'asc' ? 'ascending' : 'descending'
}
