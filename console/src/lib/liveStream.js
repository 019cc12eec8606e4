// The /events stream with reconnection after errors. A record whose event stream is still
// flowing comes in its body-progress events, before the data event of its end.

export const RECONNECT_DELAY_MS = 2000

export function createLiveStream({ onRecord, isListening, url = '/events', EventSourceImpl = globalThis.EventSource }) {
  let source = null
  let reconnectTimer = null

  function closeSource() {
    if (source) source.close()
    source = null
  }

  function parseObject(text) {
    try {
      const value = JSON.parse(text)
      if (value && typeof value === 'object' && !Array.isArray(value)) return value
    } catch (err) {
      console.error('SSE parse error:', err)
      return null
    }
    console.error('SSE parse error:', text)
    return null
  }

  function onMessage(event) {
    const record = parseObject(event.data)
    if (record) onRecord(record)
  }

  function onBodyProgress(event) {
    const record = parseObject(event.data)?.record
    if (record && typeof record === 'object') onRecord(record)
  }

  function onError(err) {
    console.error('SSE connection error:', err)
    // Closed here so that the browser's own retry does not open a second stream beside ours.
    closeSource()
    clearTimeout(reconnectTimer)
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null
      if (isListening()) connect()
    }, RECONNECT_DELAY_MS)
  }

  function connect() {
    if (!isListening()) return
    closeSource()
    const opened = new EventSourceImpl(url)
    opened.addEventListener('connected', () => console.log('SSE connected'))
    opened.onmessage = onMessage
    opened.addEventListener('body-progress', onBodyProgress)
    opened.onerror = onError
    source = opened
  }

  function stop() {
    closeSource()
    clearTimeout(reconnectTimer)
    reconnectTimer = null
  }

  return { connect, stop }
}
