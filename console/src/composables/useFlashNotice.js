import { onBeforeUnmount, ref } from 'vue'

/** A small notice that shows one text for a while. */
export function useFlashNotice(duration = 1200) {
  const text = ref('')
  let timer = null
  function flash(message) {
    text.value = message
    clearTimeout(timer)
    timer = setTimeout(() => {
      text.value = ''
    }, duration)
  }
  onBeforeUnmount(() => clearTimeout(timer))
  return { text, flash }
}
