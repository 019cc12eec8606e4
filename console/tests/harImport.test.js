import { describe, expect, test } from 'vitest'
import { harEntryToRecord, importHar, isHarFile } from '../src/lib/harImport.js'

const NOW = new Date('2024-01-02T03:04:05.000Z')
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/

const fullEntry = {
  startedDateTime: '2024-05-06T07:08:09.123Z',
  time: 12.6,
  request: {
    method: 'POST',
    url: 'https://api.x.test:8443/v1/items?a=1&b=2',
    headers: [
      { name: 'Accept', value: 'a' },
      { name: 'Accept', value: 'b' },
      { name: '', value: 'dropped' },
      { name: 'X-Null', value: null },
      { name: 'X-Missing' },
      { name: 'X-Number', value: 5 },
    ],
    postData: { mimeType: 'application/json', text: '{"a":1}' },
  },
  response: {
    status: 404,
    statusText: 'Not Found',
    headers: [{ name: 'Content-Type', value: 'text/html' }],
    content: { mimeType: 'text/html', text: '<b>x</b>' },
  },
}

test("a complete entry becomes a record shaped like the server's", () => {
  const record = harEntryToRecord(fullEntry, NOW)
  expect(record.id).toMatch(UUID_V4)
  expect({ ...record, id: 'ID' }).toEqual({
    id: 'ID',
    method: 'POST',
    url: 'https://api.x.test:8443/v1/items?a=1&b=2',
    scheme: 'https',
    host: 'api.x.test',
    path: '/v1/items',
    query: 'a=1&b=2',
    request_headers: { Accept: ['a', 'b'], 'X-Null': [''], 'X-Missing': [''], 'X-Number': ['5'] },
    request_body: '{"a":1}',
    status_code: 404,
    status_text: 'Not Found',
    response_headers: { 'Content-Type': ['text/html'] },
    response_body: '<b>x</b>',
    content_type: 'text/html',
    duration_ms: 13,
    timestamp: '2024-05-06T07:08:09.123Z',
    is_https: true,
    timings: null,
  })
  expect('http_version' in record).toBe(false)
})

describe('entries with parts missing or broken', () => {
  test.each([
    ['no request', {}, { method: 'GET', url: '', scheme: '', host: '', path: '', query: '', request_headers: {} }],
    ['null entry', null, { method: 'GET', url: '', status_code: 0, timestamp: NOW.toISOString() }],
    ['relative URL', { request: { url: '/only/path?x=1' } }, { url: '/only/path?x=1', scheme: '', host: '', path: '', query: '' }],
    ['plain http', { request: { url: 'http://h.test/' } }, { scheme: 'http', host: 'h.test', path: '/', is_https: false }],
    ['headers not a list', { request: { headers: 'x' }, response: { headers: null } }, { request_headers: {}, response_headers: {} }],
    ['no response', { request: { url: 'https://h.test/' } }, { status_code: 0, status_text: '', response_body: '', content_type: '' }],
    ['time not a number', { time: 'slow' }, { duration_ms: 0 }],
    ['status not a number', { response: { status: '200' } }, { status_code: 0 }],
    ['no startedDateTime', {}, { timestamp: NOW.toISOString() }],
    ['the version as the file gives it', { request: { httpVersion: 'h2' }, response: { httpVersion: 'HTTP/2.0' } }, { http_version: 'h2' }],
    [
      'the version only on the response',
      { request: { httpVersion: '' }, response: { httpVersion: 'HTTP/2.0' } },
      { http_version: 'HTTP/2.0' },
    ],
  ])('%s', (_, entry, expected) => {
    expect(harEntryToRecord(entry, NOW)).toMatchObject(expected)
  })

  test('header names that are object built-ins stay ordinary headers', () => {
    const record = harEntryToRecord({
      request: {
        headers: [
          { name: '__proto__', value: 'p' },
          { name: 'constructor', value: 'c' },
        ],
      },
    })
    expect(Object.entries(record.request_headers)).toEqual([
      ['__proto__', ['p']],
      ['constructor', ['c']],
    ])
    expect(JSON.parse(JSON.stringify(record.request_headers))).toEqual(JSON.parse('{"__proto__":["p"],"constructor":["c"]}'))
  })
})

describe('whole files', () => {
  test('every record gets the file name and batch, with distinct ids', () => {
    const text = JSON.stringify({ log: { entries: [fullEntry, {}] } })
    const records = importHar(text, 'a.har', 3, NOW)
    expect(records.map((r) => [r.sourceFile, r.fileBatch])).toEqual([
      ['a.har', 3],
      ['a.har', 3],
    ])
    expect(records[0].id).not.toBe(records[1].id)
  })

  test.each([
    ['not JSON', '{oops', /^文件解析失败：不是有效的 JSON（.+）$/],
    ['no log', '{}', '文件格式错误：不是有效的 HAR 1.2 文件（缺少 log.entries）'],
    ['entries not a list', '{"log":{"entries":{}}}', '文件格式错误：不是有效的 HAR 1.2 文件（缺少 log.entries）'],
    ['JSON null', 'null', '文件格式错误：不是有效的 HAR 1.2 文件（缺少 log.entries）'],
    ['no entries', '{"log":{"entries":[]}}', 'HAR 文件中没有找到任何请求记录'],
  ])('%s is refused', (_, text, message) => {
    expect(() => importHar(text, 'x.har', 1)).toThrow(message)
  })
})

test.each([
  [{ name: 'capture.har', type: '' }, true],
  [{ name: 'capture.json', type: 'application/json' }, true],
  [{ name: 'capture.txt', type: 'text/plain' }, false],
])('isHarFile(%j) is %s', (file, accepted) => {
  expect(isHarFile(file)).toBe(accepted)
})

describe('body sizes', () => {
  const sized = (request, response, content) =>
    harEntryToRecord({
      ...fullEntry,
      request: { ...fullEntry.request, ...request },
      response: { ...fullEntry.response, ...response, content: { ...fullEntry.response.content, ...content } },
    })
  test('bodySize is the size on the wire, content.size the decoded one', () => {
    const record = sized({ bodySize: 7 }, { bodySize: 300 }, { size: 1200 })
    expect(record).toMatchObject({
      request_body_wire_size: 7,
      request_body_decoded_size: 7,
      response_body_wire_size: 300,
      response_body_decoded_size: 1200,
    })
  })
  test.each([
    ['unknown (-1)', { bodySize: -1 }, { bodySize: -1 }, { size: 8 }],
    ['missing', {}, {}, {}],
    ['not numbers', { bodySize: '7' }, { bodySize: null }, { size: '8' }],
  ])('%s sizes leave the keys out, so the list measures the kept body', (_, request, response, content) => {
    const record = sized(request, response, content)
    for (const key of ['request_body_wire_size', 'response_body_wire_size', 'response_body_decoded_size']) {
      expect(key in record).toBe(false)
    }
  })
})
