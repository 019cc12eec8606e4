import { expect, test } from 'vitest'
import { rowWindow } from '../src/composables/useVirtualRows.js'

const ROW = 30
const HEAD = 31 // a sticky head above the rows

// The rows a viewport shows when scrolled to the very end of a table with a head.
function visibleAtEnd(total, viewportHeight) {
  const scrollTop = Math.max(0, HEAD + total * ROW - viewportHeight)
  return { first: Math.max(0, Math.floor((scrollTop - HEAD) / ROW)), last: total, scrollTop }
}

test.each([
  [20000, 800],
  [20000, 301],
  [100, 800],
  [10, 800], // fewer rows than fit
  [0, 800],
])('pinned to the end, %i rows in %i px draw every row the end shows', (total, viewportHeight) => {
  const pinned = rowWindow({ scrollTop: 0, viewportHeight, total, rowHeight: ROW, overscan: 12, pinnedToEnd: true })
  const { first, last, scrollTop } = visibleAtEnd(total, viewportHeight)
  expect(pinned.start).toBeLessThanOrEqual(first)
  expect(pinned.end).toBe(last)
  expect(pinned.padTop + (pinned.end - pinned.start) * ROW + pinned.padBottom).toBe(total * ROW)
  // Once the container is there, the scroll position's own window shows the same rows.
  const scrolled = rowWindow({ scrollTop, viewportHeight, total, rowHeight: ROW, overscan: 12 })
  expect(scrolled.start).toBeLessThanOrEqual(first)
  expect(scrolled.end).toBe(last)
})
