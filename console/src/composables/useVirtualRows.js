import { computed, onBeforeUnmount, ref, watch } from 'vue'

/**
 * Window of rows to draw in a scrolling container whose rows all have `rowHeight` px:
 * the visible ones plus `overscan` on each side, with the space of the others kept as padding.
 */
export function useVirtualRows(containerRef, count, rowHeight, overscan = 12) {
  const scrollTop = ref(0)
  const viewportHeight = ref(0)
  const observer = new ResizeObserver(([entry]) => {
    viewportHeight.value = entry.target.clientHeight
  })

  function onScroll() {
    scrollTop.value = containerRef.value.scrollTop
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

  const range = computed(() => {
    const total = count()
    const start = Math.min(total, Math.max(0, Math.floor(scrollTop.value / rowHeight) - overscan))
    const end = Math.max(start, Math.min(total, Math.ceil((scrollTop.value + viewportHeight.value) / rowHeight) + overscan))
    return { start, end, padTop: start * rowHeight, padBottom: (total - end) * rowHeight }
  })

  return { range, onScroll }
}
