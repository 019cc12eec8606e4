// The live-stream events of one record, while the view that asks for them is mounted.
import { onBeforeUnmount, onMounted } from 'vue'
import { SUMMARY_EVENTS_URL } from '../lib/api.js'

/**
 * Calls `onBodyProgress({ streaming, body_size })`, `onMessages({ messages, limit_reached })`
 * and `onAnswered(summary)` for the events about record `id`.
 */
export function useRecordStream(id, { onBodyProgress, onMessages, onAnswered }, EventSourceImpl = globalThis.EventSource) {
  let source = null
  const forThisRecord = (handler, pick) => (event) => {
    let data
    try {
      data = JSON.parse(event.data)
    } catch {
      return
    }
    if (handler && pick(data) === id()) handler(data)
  }
  onMounted(() => {
    source = new EventSourceImpl(SUMMARY_EVENTS_URL)
    source.addEventListener(
      'body-progress',
      forThisRecord(onBodyProgress, (d) => d?.id),
    )
    source.addEventListener(
      'websocket-messages',
      forThisRecord(onMessages, (d) => d?.id),
    )
    source.onmessage = forThisRecord(onAnswered, (d) => d?.id)
  })
  onBeforeUnmount(() => source?.close())
}
