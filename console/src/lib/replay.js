// The replay form: filling it from a record or a link, and the headers it sends.
import { firstHeaderValue, joinHeaderValues } from './format.js'

export const CONTENT_TYPE_CHOICES = [
  { label: '无', value: '' },
  { label: 'application/json', value: 'application/json' },
  { label: 'x-www-form-urlencoded', value: 'application/x-www-form-urlencoded' },
  { label: 'text/plain', value: 'text/plain' },
]

export function emptyHeaderRow() {
  return { key: '', val: '' }
}

// Connection and framing headers of the captured hop: the replay client writes its own.
const NOT_REPLAYED = new Set(['proxy-connection', 'connection', 'keep-alive', 'content-length'])

function replayedHeaders(headers) {
  return Object.entries(headers || {}).filter(([name]) => !NOT_REPLAYED.has(name.toLowerCase()))
}

function headerRowsOf(headers) {
  const rows = replayedHeaders(headers).map(([key, values]) => ({ key, val: joinHeaderValues(values) }))
  return rows.length ? rows : [emptyHeaderRow()]
}

export function formFromRecord(record) {
  return {
    method: record.method || 'GET',
    url: record.url || '',
    headers: headerRowsOf(record.request_headers),
    body: record.request_body || '',
    // The request's own type: the response's type would replace what the captured request sent.
    contentType: firstHeaderValue(record.request_headers, 'Content-Type'),
  }
}

function headerRowsFromJson(text) {
  try {
    const list = JSON.parse(text)
    if (!Array.isArray(list) || !list.length) return null
    return list.map((row) => ({ key: String(row?.key ?? ''), val: String(row?.val ?? '') }))
  } catch {
    return null
  }
}

/** Form from the `/debug` link's query; null when the link names no URL. */
export function formFromQuery(query) {
  const one = (v) => (Array.isArray(v) ? v[0] : v)
  const url = one(query.url)
  if (!url) return null
  return {
    method: one(query.method) || 'GET',
    url,
    headers: (query.headers && headerRowsFromJson(one(query.headers))) || [emptyHeaderRow()],
    body: one(query.body) || '',
    contentType: one(query.contentType) || '',
  }
}

/** Text of the problem with a URL to replay, or '' when it can be sent. */
export function replayUrlProblem(url) {
  const text = url.trim()
  if (!text) return '请输入 URL'
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) return 'URL 缺少协议，请以 http:// 或 https:// 开头'
  return ''
}

/** Header object to send: later rows replace earlier ones, a chosen content type replaces a row named so. */
export function headersToSend(rows, contentType) {
  const headers = Object.create(null)
  for (const row of rows) {
    const name = row.key.trim()
    if (name) headers[name] = row.val
  }
  if (contentType) headers['Content-Type'] = contentType
  return headers
}

/** Query of the `/debug` link that replays an imported record. */
export function debugQueryOf(record) {
  const params = new URLSearchParams()
  params.set('url', record.url || '')
  params.set('method', record.method || 'GET')
  const headers = replayedHeaders(record.request_headers)
  if (headers.length) {
    params.set('headers', JSON.stringify(headers.map(([key, values]) => ({ key, val: joinHeaderValues(values) }))))
  }
  if (record.request_body) params.set('body', record.request_body)
  const contentType = firstHeaderValue(record.request_headers, 'Content-Type')
  if (contentType) params.set('contentType', contentType)
  return params.toString()
}
