// HAR 1.2 documents built in the browser from the records in the list.
import { firstHeaderValue, joinHeaderValues, parseQuery } from './format.js'
import { harTimings } from './timings.js'

function harHeaders(headers) {
  if (!headers || typeof headers !== 'object') return []
  return Object.entries(headers).map(([name, values]) => ({ name, value: joinHeaderValues(values) }))
}

// What a record does not hold (cookies parsed apart, head sizes, body sizes of older records) is
// given as HAR's "unknown" values, so that the document still has every field HAR 1.2 requires.
// Records older than their http_version key were all HTTP/1.1.
const DEFAULT_HTTP_VERSION = 'HTTP/1.1'
const UNKNOWN_SIZE = -1

function byteLength(text) {
  return new TextEncoder().encode(text).length
}

function knownSize(value, fallback) {
  return typeof value === 'number' ? value : fallback
}

function startedDateTime(timestamp) {
  const date = new Date(timestamp)
  // An unreadable timestamp must not abort the whole export; keep its text instead.
  return Number.isNaN(date.getTime()) ? String(timestamp ?? '') : date.toISOString()
}

export function recordToHarEntry(record) {
  const httpVersion = record.http_version || DEFAULT_HTTP_VERSION
  const request = {
    method: record.method,
    url: record.url,
    httpVersion,
    cookies: [],
    headers: harHeaders(record.request_headers),
    queryString: parseQuery(record.query),
  }
  if (record.request_body) {
    request.postData = {
      mimeType: firstHeaderValue(record.request_headers, 'Content-Type'),
      text: record.request_body,
    }
  }
  request.headersSize = UNKNOWN_SIZE
  request.bodySize = knownSize(record.request_body_wire_size, UNKNOWN_SIZE)
  const duration = record.duration_ms || 0
  // Without measured phases all of the time counts as waiting.
  const { time, timings } = record.timings
    ? harTimings(record.timings, duration)
    : { time: duration, timings: { send: 0, wait: duration, receive: 0 } }
  const responseText = record.response_body || ''
  return {
    startedDateTime: startedDateTime(record.timestamp),
    request,
    response: {
      status: record.status_code || 0,
      statusText: record.status_text || '',
      httpVersion,
      cookies: [],
      headers: harHeaders(record.response_headers),
      content: {
        size: knownSize(record.response_body_decoded_size, byteLength(responseText)),
        mimeType: record.content_type || '',
        text: responseText,
      },
      redirectURL: firstHeaderValue(record.response_headers, 'Location'),
      headersSize: UNKNOWN_SIZE,
      bodySize: knownSize(record.response_body_wire_size, UNKNOWN_SIZE),
    },
    cache: {},
    time,
    timings,
  }
}

export function buildHar(records) {
  return {
    log: {
      version: '1.2',
      creator: { name: 'Harrowbay', version: '1.0' },
      entries: records.map(recordToHarEntry),
    },
  }
}

export function harText(records) {
  return JSON.stringify(buildHar(records), null, 2)
}
