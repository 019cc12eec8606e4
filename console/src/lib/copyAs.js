// A captured request as a command or text the user can paste elsewhere: a cURL command, a
// fetch call, raw HTTP; the response as raw HTTP.

// Framing and connection headers: each client writes its own.
const HOP_BY_HOP = new Set([
  'host',
  'content-length',
  'connection',
  'proxy-connection',
  'keep-alive',
  'transfer-encoding',
  'te',
  'trailer',
  'upgrade',
  'expect',
  'proxy-authorization',
])

// Headers a page's script may not set; the browser adds them itself.
const FETCH_FORBIDDEN = new Set([
  ...HOP_BY_HOP,
  'accept-charset',
  'accept-encoding',
  'access-control-request-headers',
  'access-control-request-method',
  'cookie',
  'cookie2',
  'date',
  'dnt',
  'origin',
  'referer',
  'via',
])

function headerList(headers) {
  const list = []
  for (const [name, values] of Object.entries(headers || {})) {
    if (name.startsWith(':')) continue
    for (const value of Array.isArray(values) ? values : [values]) list.push([name, String(value ?? '')])
  }
  return list
}

function hasHeader(headers, name) {
  return Object.keys(headers || {}).some((n) => n.toLowerCase() === name)
}

const utf8 = new TextEncoder()

/** Shell word for `text` that survives any shell: single quotes, or $'…' when it holds bytes that are not printable ASCII. */
export function shellQuote(text) {
  const bytes = utf8.encode(text)
  if (bytes.every((b) => b >= 0x20 && b < 0x7f)) return "'" + text.replaceAll("'", "'\\''") + "'"
  let out = "$'"
  for (const b of bytes) {
    if (b === 0x5c) out += '\\\\'
    else if (b === 0x27) out += "\\'"
    else if (b >= 0x20 && b < 0x7f) out += String.fromCharCode(b)
    else out += '\\x' + b.toString(16).padStart(2, '0')
  }
  return out + "'"
}

/** Whether a body can be pasted as it is: printable text, tabs and line breaks. */
export function isPlainText(text) {
  // eslint-disable-next-line no-control-regex
  return !/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f\ufffd]/.test(text)
}

/**
 * A cURL command that sends the request as captured. Headers curl writes itself are left
 * out; the ones it would add unasked (Accept, User-Agent, a form Content-Type) are emptied
 * when the request had none, so the server receives what it received before.
 */
export function toCurl(record) {
  const method = (record.method || 'GET').toUpperCase()
  const body = record.request_body || ''
  const url = record.url || ''
  const parts = ['curl']
  if (/[[\]{}]/.test(url)) parts.push('--globoff')
  if (method === 'HEAD') parts.push('--head')
  else if (!(method === 'GET' && !body) && !(method === 'POST' && body)) parts.push('-X ' + shellQuote(method))
  parts.push(shellQuote(url))
  const headers = record.request_headers || {}
  for (const [name, value] of headerList(headers)) {
    if (HOP_BY_HOP.has(name.toLowerCase())) continue
    // "Name:" alone would remove the header; "Name;" sends it empty.
    parts.push('-H ' + shellQuote(value === '' ? name + ';' : name + ': ' + value))
  }
  for (const name of ['Accept', 'User-Agent']) {
    if (!hasHeader(headers, name.toLowerCase())) parts.push('-H ' + shellQuote(name + ':'))
  }
  if (body) {
    if (!hasHeader(headers, 'content-type')) parts.push('-H ' + shellQuote('Content-Type:'))
    // Both send the bytes unchanged; --data-binary would read a file for a leading "@".
    // (A NUL byte cannot be part of a shell word: such a body is cut there.)
    const option = isPlainText(body) || body.startsWith('@') ? '--data-raw ' : '--data-binary '
    parts.push(option + shellQuote(body))
  }
  return parts.join(' \\\n  ')
}

/** A fetch call with the request's method, headers (those a page may set) and body. */
export function toFetch(record) {
  const method = (record.method || 'GET').toUpperCase()
  const headers = {}
  let cookies = false
  for (const [name, value] of headerList(record.request_headers)) {
    const lower = name.toLowerCase()
    if (lower === 'cookie') cookies = true
    if (FETCH_FORBIDDEN.has(lower) || lower.startsWith('sec-') || lower.startsWith('proxy-')) continue
    headers[name] = name in headers ? headers[name] + ', ' + value : value
  }
  const init = { method, headers }
  if (record.request_body && method !== 'GET' && method !== 'HEAD') init.body = record.request_body
  if (cookies) init.credentials = 'include'
  return 'fetch(' + JSON.stringify(record.url || '') + ', ' + JSON.stringify(init, null, 2) + ')'
}

function requestTarget(url) {
  try {
    const parsed = new URL(url)
    return parsed.pathname + parsed.search
  } catch {
    return url || '/'
  }
}

function headerLines(list) {
  return list.map(([name, value]) => name + ': ' + value + '\r\n').join('')
}

/** The request as HTTP/1.1 text: request line, Host first, the captured headers, the body. */
export function toRawRequest(record) {
  const list = headerList(record.request_headers)
  if (!list.some(([n]) => n.toLowerCase() === 'host') && record.host) list.unshift(['Host', record.host])
  else list.sort((a, b) => (b[0].toLowerCase() === 'host') - (a[0].toLowerCase() === 'host'))
  const line = (record.method || 'GET').toUpperCase() + ' ' + requestTarget(record.url) + ' HTTP/1.1\r\n'
  return line + headerLines(list) + '\r\n' + (record.request_body || '')
}

/**
 * The response as HTTP/1.1 text. The body is the decoded one the record keeps, so the
 * content and transfer codings are left out and Content-Length gives its length.
 */
export function toRawResponse(record) {
  const body = record.response_body || ''
  const list = headerList(record.response_headers).filter(([n]) => {
    const lower = n.toLowerCase()
    return lower !== 'content-encoding' && lower !== 'transfer-encoding' && lower !== 'content-length'
  })
  if (body || hasHeader(record.response_headers, 'content-length')) list.push(['Content-Length', String(utf8.encode(body).length)])
  const line = 'HTTP/1.1 ' + (record.status_code || 0) + ' ' + (record.status_text || '') + '\r\n'
  return line + headerLines(list) + '\r\n' + body
}
