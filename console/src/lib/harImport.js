// Turns a HAR file's text into records shaped like the server's, for the import tab.
import { timingsFromHar } from './timings.js'
import { uuidV4 } from './uuid.js'

export class HarImportError extends Error {}

function text(value, fallback) {
  return value == null ? fallback : String(value)
}

function headerMap(list) {
  // No prototype, so names such as "__proto__" or "constructor" stay ordinary keys.
  const map = Object.create(null)
  if (!Array.isArray(list)) return map
  for (const item of list) {
    const name = item && item.name != null ? String(item.name) : ''
    if (!name) continue
    if (!Object.hasOwn(map, name)) map[name] = []
    map[name].push(text(item.value, ''))
  }
  return map
}

function urlParts(url) {
  try {
    const parsed = new URL(url)
    return {
      scheme: parsed.protocol.replace(/:$/, ''),
      host: parsed.hostname,
      path: parsed.pathname,
      query: parsed.search.replace(/^\?/, ''),
    }
  } catch {
    return { scheme: '', host: '', path: '', query: '' }
  }
}

function objectOr(value) {
  return value && typeof value === 'object' ? value : {}
}

// A body's sizes as the server's records give them, when the file knows both; else none, and
// the list falls back to the kept body.
function bodySizeKeys(side, wire, decoded) {
  const known = (n) => Number.isFinite(n) && n >= 0
  if (!known(wire) || !known(decoded)) return {}
  return { [side + '_body_wire_size']: wire, [side + '_body_decoded_size']: decoded }
}

// What the file says the exchange was spoken in; no key when it does not say.
function httpVersionKey(request, response) {
  const version = [request.httpVersion, response.httpVersion].find((v) => typeof v === 'string' && v)
  return version ? { http_version: version } : {}
}

export function harEntryToRecord(entry, now = new Date()) {
  const e = objectOr(entry)
  const request = objectOr(e.request)
  const response = objectOr(e.response)
  const content = objectOr(response.content)
  const url = text(request.url, '')
  const parts = urlParts(url)
  return {
    id: uuidV4(),
    method: text(request.method, 'GET'),
    url,
    scheme: parts.scheme,
    host: parts.host,
    path: parts.path,
    query: parts.query,
    request_headers: headerMap(request.headers),
    request_body: text(objectOr(request.postData).text, ''),
    status_code: Number.isFinite(response.status) ? response.status : 0,
    status_text: text(response.statusText, ''),
    response_headers: headerMap(response.headers),
    response_body: text(content.text, ''),
    content_type: text(content.mimeType, ''),
    duration_ms: Number.isFinite(e.time) ? Math.round(e.time) : 0,
    timestamp: text(e.startedDateTime, now.toISOString()),
    is_https: parts.scheme === 'https',
    timings: timingsFromHar(e.timings),
    ...bodySizeKeys('request', request.bodySize, request.bodySize),
    ...bodySizeKeys('response', response.bodySize, content.size),
    ...httpVersionKey(request, response),
  }
}

/** Parses a HAR file; throws HarImportError with the text shown to the user. */
export function importHar(fileText, fileName, batch, now = new Date()) {
  let doc
  try {
    doc = JSON.parse(fileText)
  } catch (err) {
    throw new HarImportError('文件解析失败：不是有效的 JSON（' + err.message + '）')
  }
  const entries = doc && typeof doc === 'object' && doc.log && doc.log.entries
  if (!Array.isArray(entries)) {
    throw new HarImportError('文件格式错误：不是有效的 HAR 1.2 文件（缺少 log.entries）')
  }
  if (entries.length === 0) throw new HarImportError('HAR 文件中没有找到任何请求记录')
  return entries.map((entry) => ({ ...harEntryToRecord(entry, now), sourceFile: fileName, fileBatch: batch }))
}

export function isHarFile(file) {
  return file.name.endsWith('.har') || file.type === 'application/json'
}
