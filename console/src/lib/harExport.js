// HAR 1.2 documents built in the browser from the records in the list.
import { firstHeaderValue, joinHeaderValues, parseQuery } from './format.js'

function harHeaders(headers) {
  if (!headers || typeof headers !== 'object') return []
  return Object.entries(headers).map(([name, values]) => ({ name, value: joinHeaderValues(values) }))
}

function startedDateTime(timestamp) {
  const date = new Date(timestamp)
  // An unreadable timestamp must not abort the whole export; keep its text instead.
  return Number.isNaN(date.getTime()) ? String(timestamp ?? '') : date.toISOString()
}

export function recordToHarEntry(record) {
  const request = {
    method: record.method,
    url: record.url,
    headers: harHeaders(record.request_headers),
    queryString: parseQuery(record.query),
  }
  if (record.request_body) {
    request.postData = {
      mimeType: firstHeaderValue(record.request_headers, 'Content-Type'),
      text: record.request_body,
    }
  }
  const duration = record.duration_ms || 0
  return {
    startedDateTime: startedDateTime(record.timestamp),
    request,
    response: {
      status: record.status_code || 0,
      statusText: record.status_text || '',
      headers: harHeaders(record.response_headers),
      content: { mimeType: record.content_type || '', text: record.response_body || '' },
    },
    time: duration,
    timings: { send: 0, wait: duration, receive: 0 },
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
