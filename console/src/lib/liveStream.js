// The /events stream with reconnection after errors.

export const RECONNECT_DELAY_MS = 2000

export function createLiveStream({ onRecord, isListening, url = '/events', EventSourceImpl = globalThis.EventSource }) {
  let source = null
  let reconnectTimer = null

  function closeSource() {
    if (source) source.close()
    source = null
  }

  function onMessage(event) {
    let record
    try {
      record = JSON.parse(event.data)
    } catch (err) {
      console.error('SSE parse error:', err)
      return
    }
    if (record && typeof record === 'object' && !Array.isArray(record)) onRecord(record)
    else console.error('SSE parse error:', event.data)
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
