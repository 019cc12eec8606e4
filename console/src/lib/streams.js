// Live streams in the detail view: the events of an event-stream body and a WebSocket's messages.

/**
 * The whole events of an event-stream text, in order: { event, data, id } each ("message" when
 * unnamed; data lines joined by line feeds). Comment lines are skipped; an event whose blank
 * line has not arrived yet is left out, as a browser would until it comes.
 */
export function parseEventStream(text) {
  const events = []
  let current = { event: '', data: [], id: '' }
  let dataSeen = false
  const lines = (text || '').split(/\r\n|\r|\n/)
  lines.pop() // a line without its end is not whole yet
  for (const line of lines) {
    if (line === '') {
      if (dataSeen) events.push({ event: current.event || 'message', data: current.data.join('\n'), id: current.id })
      current = { event: '', data: [], id: '' }
      dataSeen = false
      continue
    }
    if (line.startsWith(':')) continue
    const colon = line.indexOf(':')
    const field = colon === -1 ? line : line.slice(0, colon)
    let value = colon === -1 ? '' : line.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (field === 'event') current.event = value
    else if (field === 'id') current.id = value
    else if (field === 'data') {
      current.data.push(value)
      dataSeen = true
    }
  }
  return events
}

/** The bytes of a message's preview (base64 for all but text). */
export function previewBytes(message) {
  if (message.preview_encoding !== 'base64') return new TextEncoder().encode(message.preview || '')
  const binary = atob(message.preview || '')
  return Uint8Array.from(binary, (c) => c.charCodeAt(0))
}

/** `known` with `incoming` added, one message per index, in index order. */
export function mergeMessages(known, incoming) {
  if (!incoming.length) return known
  const byIndex = new Map(known.map((m) => [m.index, m]))
  for (const m of incoming) byIndex.set(m.index, m)
  return [...byIndex.values()].sort((a, b) => a.index - b.index)
}

/** A record of a WebSocket handshake (whether or not it was switched). */
export function isWebSocketRecord(record) {
  const upgrade = record?.request_headers?.Upgrade || []
  return upgrade.some((v) => v.toLowerCase() === 'websocket')
}

export function isEventStreamRecord(record) {
  return /^text\/event-stream/i.test(record?.content_type || '')
}
