// Presentation rules shared by every table, dialog and view.

export const IMAGE_URL_PATTERN = /\.(png|jpg|jpeg|gif|svg|webp)(\?|$)/i

const timeFormat = new Intl.DateTimeFormat('zh-CN', {
  hourCycle: 'h23',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
})

export function formatTime(timestamp) {
  if (!timestamp) return '-'
  const date = new Date(timestamp)
  if (Number.isNaN(date.getTime())) return '-'
  return timeFormat.format(date) + '.' + String(date.getMilliseconds()).padStart(3, '0')
}

export function formatDuration(ms) {
  return typeof ms === 'number' && ms >= 0 ? ms + 'ms' : '-'
}

export function statusClass(code) {
  return code > 0 ? 'status-' + Math.floor(code / 100) + 'xx' : ''
}

export function methodClass(method) {
  return method ? 'method-' + String(method).toLowerCase() : ''
}

export function isImageType(contentType) {
  return String(contentType || '').startsWith('image/')
}

export function isImageUrl(url) {
  return IMAGE_URL_PATTERN.test(url || '')
}

export function joinHeaderValues(values) {
  return Array.isArray(values) ? values.join(', ') : String(values ?? '')
}

/** Header map (name → list of values) as table rows, in the map's own order. */
export function headerRows(headers) {
  if (!headers || typeof headers !== 'object') return []
  return Object.entries(headers).map(([name, values]) => ({ name, value: joinHeaderValues(values) }))
}

/** First value of a header, matched without regard to case. */
export function firstHeaderValue(headers, name) {
  if (!headers || typeof headers !== 'object') return ''
  const wanted = name.toLowerCase()
  for (const [key, values] of Object.entries(headers)) {
    if (key.toLowerCase() !== wanted) continue
    const first = Array.isArray(values) ? values[0] : values
    return first == null ? '' : String(first)
  }
  return ''
}

/** URL query text as name/value pairs. */
export function parseQuery(query) {
  return Array.from(new URLSearchParams(query || ''), ([name, value]) => ({ name, value }))
}

/** Status line of a record: "code text", or "-" without a response. */
export function statusLine(record) {
  return record.status_code ? record.status_code + ' ' + (record.status_text || '') : '-'
}

/** Byte count as "512 B", "1.5 KB", "2.0 MB"; "-" when unknown. */
export function formatSize(bytes) {
  if (typeof bytes !== 'number' || bytes < 0) return '-'
  if (bytes < 1024) return bytes + ' B'
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KB'
  return (bytes / 1048576).toFixed(1) + ' MB'
}

/** A body's sizes as a list cell: "12.3 KB / 48.0 KB" (on the wire / decoded), one figure when they agree. */
export function formatBodySizes({ wire, decoded }) {
  return wire === decoded ? formatSize(wire) : formatSize(wire) + ' / ' + formatSize(decoded)
}

/** The cell's tooltip, in exact bytes. */
export function bodySizesTitle({ wire, decoded }) {
  return '传输 ' + wire + ' B / 解码 ' + decoded + ' B'
}
