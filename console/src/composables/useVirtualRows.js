import { computed, onBeforeUnmount, ref, watch } from 'vue'

/**
 * Rows `start` to `end` of `total` to draw: the visible ones plus `overscan` on each side, the
 * others kept as padding. Pinned to the end, the window holds the last rows whatever the
 * scroll position says, so that it needs no scroll position that only a layout can give.
 */
export function rowWindow({ scrollTop, viewportHeight, total, rowHeight, overscan, pinnedToEnd = false }) {
  let start, end
  if (pinnedToEnd) {
    end = total
    start = Math.max(0, total - Math.ceil(viewportHeight / rowHeight) - overscan)
  } else {
    start = Math.min(total, Math.max(0, Math.floor(scrollTop / rowHeight) - overscan))
    end = Math.max(start, Math.min(total, Math.ceil((scrollTop + viewportHeight) / rowHeight) + overscan))
  }
  return { start, end, padTop: start * rowHeight, padBottom: (total - end) * rowHeight }
}

/**
 * Window of rows to draw in a scrolling container whose rows all have `rowHeight` px.
 * `pinToEnd(true)` draws the last rows from the next render on, before the container is
 * scrolled there, so that following a growing list costs one render per change instead of
 * two; a scroll upwards or `pinToEnd(false)` ends it.
 */
export function useVirtualRows(containerRef, count, rowHeight, overscan = 12) {
  const scrollTop = ref(0)
  const viewportHeight = ref(0)
  const pinnedToEnd = ref(false)
  const observer = new ResizeObserver(([entry]) => {
    viewportHeight.value = entry.target.clientHeight
  })

  function onScroll() {
    const top = containerRef.value.scrollTop
    // Rows added below move no scroll position, so only a move upwards leaves the end.
    if (top < scrollTop.value) pinnedToEnd.value = false
    scrollTop.value = top
  }

  function pinToEnd(pinned) {
    pinnedToEnd.value = pinned
  }

  // The container may come and go (v-if), so follow the ref instead of reading it once.
  watch(
    containerRef,
    (el) => {
      observer.disconnect()
      scrollTop.value = el ? el.scrollTop : 0
      if (!el) return
      viewportHeight.value = el.clientHeight
      observer.observe(el)
    },
    { flush: 'post', immediate: true },
  )
  onBeforeUnmount(() => observer.disconnect())

  const range = computed(() =>
    rowWindow({
      // Pinned, the window does not follow the scroll position: reading it would redraw.
      scrollTop: pinnedToEnd.value ? 0 : scrollTop.value,
      viewportHeight: viewportHeight.value,
      total: count(),
      rowHeight,
      overscan,
      pinnedToEnd: pinnedToEnd.value,
    }),
  )

  return { range, onScroll, pinToEnd }
}
