// Geometry of the list's waterfall column: each row's exchange as a bar on one time axis that
// runs from the earliest start to the latest end among the rows shown.
import { phaseRows, phaseTotal } from './timings.js'

function startOf(row) {
  return Date.parse(row.timestamp)
}

// The exchange's length: its duration, or its phases' sum where rounding left that longer.
function lengthOf(row) {
  const duration = Number.isFinite(row.duration_ms) && row.duration_ms > 0 ? row.duration_ms : 0
  return row.timings ? Math.max(duration, phaseTotal(row.timings)) : duration
}

/** The time axis of `rows`: { start, span } in milliseconds, or null when no row has a time. */
export function waterfallScale(rows) {
  let start = Infinity
  let end = -Infinity
  for (const row of rows) {
    const at = startOf(row)
    if (!Number.isFinite(at)) continue
    start = Math.min(start, at)
    end = Math.max(end, at + lengthOf(row))
  }
  if (start === Infinity) return null
  return { start, span: Math.max(end - start, 1) }
}

/**
 * One row's bar: `left` and `width` in percent of the axis, and its phases as `segments` whose
 * widths are percent of the bar. A row without measured phases is one plain segment; a row
 * still waiting for its answer has width 0. null when the row has no time or there is no axis.
 */
export function waterfallBar(row, scale) {
  const at = startOf(row)
  if (!scale || !Number.isFinite(at)) return null
  const length = lengthOf(row)
  const bar = { left: ((at - scale.start) / scale.span) * 100, width: (length / scale.span) * 100, segments: [] }
  if (length === 0) return bar
  if (!row.timings) {
    bar.segments.push({ key: 'total', label: '总耗时', ms: length, width: 100 })
    return bar
  }
  bar.segments = phaseRows(row.timings, length)
    .filter((p) => p.ms > 0)
    .map((p) => ({ ...p, width: (p.ms / length) * 100 }))
  return bar
}
