import { describe, expect, test } from 'vitest'
import { buildHar, harText, recordToHarEntry } from '../src/lib/harExport.js'

const record = {
  id: '1',
  method: 'POST',
  url: 'https://x.test/api?a=1&b=2',
  scheme: 'https',
  host: 'x.test',
  path: '/api',
  query: 'a=1&b=2',
  request_headers: { Accept: ['a', 'b'], 'Content-Type': ['application/json', 'ignored'] },
  request_body: '{"k":1}',
  status_code: 201,
  status_text: 'Created',
  response_headers: { 'Set-Cookie': ['x=1', 'y=2'] },
  response_body: 'ok',
  content_type: 'text/plain',
  duration_ms: 42,
  timestamp: '2024-05-06T07:08:09.123456789+08:00',
  is_https: true,
}

test('a complete record becomes a HAR entry with keys in order', () => {
  const entry = recordToHarEntry(record)
  expect(Object.keys(entry)).toEqual(['startedDateTime', 'request', 'response', 'cache', 'time', 'timings'])
  expect(entry).toEqual({
    startedDateTime: '2024-05-05T23:08:09.123Z',
    request: {
      method: 'POST',
      url: 'https://x.test/api?a=1&b=2',
      httpVersion: 'HTTP/1.1',
      cookies: [],
      headers: [
        { name: 'Accept', value: 'a, b' },
        { name: 'Content-Type', value: 'application/json, ignored' },
      ],
      queryString: [
        { name: 'a', value: '1' },
        { name: 'b', value: '2' },
      ],
      postData: { mimeType: 'application/json', text: '{"k":1}' },
      headersSize: -1,
      bodySize: -1,
    },
    response: {
      status: 201,
      statusText: 'Created',
      httpVersion: 'HTTP/1.1',
      cookies: [],
      headers: [{ name: 'Set-Cookie', value: 'x=1, y=2' }],
      content: { size: 2, mimeType: 'text/plain', text: 'ok' },
      redirectURL: '',
      headersSize: -1,
      bodySize: -1,
    },
    cache: {},
    time: 42,
    timings: { send: 0, wait: 42, receive: 0 },
  })
})

describe('request parts', () => {
  test.each([
    [
      'percent-encoded query',
      'q=a%20b&x=%E4%B8%AD&flag',
      [
        { name: 'q', value: 'a b' },
        { name: 'x', value: '中' },
        { name: 'flag', value: '' },
      ],
    ],
    ['empty query', '', []],
    ['missing query', undefined, []],
    [
      'repeated names keep order',
      'a=1&a=2',
      [
        { name: 'a', value: '1' },
        { name: 'a', value: '2' },
      ],
    ],
  ])('queryString from %s', (_, query, expected) => {
    expect(recordToHarEntry({ ...record, query }).request.queryString).toEqual(expected)
  })

  test.each([
    ['no body: no postData', { request_body: '' }, undefined],
    ['body without Content-Type', { request_headers: {} }, { mimeType: '', text: '{"k":1}' }],
    ['null request headers', { request_headers: null }, { mimeType: '', text: '{"k":1}' }],
  ])('%s', (_, fields, postData) => {
    const request = recordToHarEntry({ ...record, ...fields }).request
    expect(request.postData).toEqual(postData)
    if (postData === undefined) expect('postData' in request).toBe(false)
  })
})

test('a record without response gets zeros and empty texts', () => {
  const entry = recordToHarEntry({
    ...record,
    status_code: 0,
    status_text: '',
    response_headers: null,
    response_body: '',
    content_type: '',
    duration_ms: 0,
  })
  expect(entry.response).toEqual({
    status: 0,
    statusText: '',
    httpVersion: 'HTTP/1.1',
    cookies: [],
    headers: [],
    content: { size: 0, mimeType: '', text: '' },
    redirectURL: '',
    headersSize: -1,
    bodySize: -1,
  })
  expect(entry.time).toBe(0)
  expect(entry.timings).toEqual({ send: 0, wait: 0, receive: 0 })
})

test.each([
  ['its own version', 'HTTP/2.0', 'HTTP/2.0'],
  ['HTTP/1.1 when older and without one', undefined, 'HTTP/1.1'],
])('request and response carry %s', (_, version, expected) => {
  const entry = recordToHarEntry({ ...record, http_version: version })
  expect([entry.request.httpVersion, entry.response.httpVersion]).toEqual([expected, expected])
})

test('a redirect names its target in redirectURL', () => {
  const entry = recordToHarEntry({ ...record, status_code: 302, response_headers: { Location: ['/next'] } })
  expect(entry.response.redirectURL).toBe('/next')
})

test('sizes of the whole bodies fill bodySize (on the wire) and content.size (decoded)', () => {
  const entry = recordToHarEntry({
    ...record,
    request_body_wire_size: 70,
    request_body_decoded_size: 700,
    response_body_wire_size: 300,
    response_body_decoded_size: 5000000,
  })
  expect([entry.request.bodySize, entry.response.bodySize, entry.response.content.size]).toEqual([70, 300, 5000000])
})

test('content size of a record without sizes counts the UTF-8 bytes of the stored body', () => {
  expect(recordToHarEntry({ ...record, response_body: '中文' }).response.content.size).toBe(6)
})

test('an unreadable timestamp keeps its text instead of failing the export', () => {
  expect(recordToHarEntry({ ...record, timestamp: 'not a time' }).startedDateTime).toBe('not a time')
})

test('the document wraps the entries in list order, indented by two spaces', () => {
  const second = { ...record, id: '2', url: 'https://x.test/second' }
  const doc = buildHar([record, second])
  expect(doc.log.version).toBe('1.2')
  expect(doc.log.creator).toEqual({ name: 'Harrowbay', version: '1.0' })
  expect(doc.log.entries.map((e) => e.request.url)).toEqual([record.url, second.url])
  expect(harText([])).toBe(
    '{\n  "log": {\n    "version": "1.2",\n    "creator": {\n      "name": "Harrowbay",\n      "version": "1.0"\n    },\n    "entries": []\n  }\n}',
  )
})
