import { describe, expect, test } from 'vitest'
import { debugQueryOf, emptyHeaderRow, formFromQuery, formFromRecord, headersToSend, replayUrlProblem } from '../src/lib/replay.js'

describe('headers sent', () => {
  test.each([
    [
      'blank names are skipped, names trimmed, values kept as typed',
      [
        { key: ' X-A ', val: ' 1 ' },
        { key: '  ', val: 'v' },
      ],
      '',
      { 'X-A': ' 1 ' },
    ],
    [
      'a later row replaces an earlier one',
      [
        { key: 'A', val: '1' },
        { key: 'A', val: '2' },
      ],
      '',
      { A: '2' },
    ],
    [
      'a chosen type replaces the Content-Type row',
      [{ key: 'Content-Type', val: 'text/plain' }],
      'application/json',
      { 'Content-Type': 'application/json' },
    ],
    ['no type chosen keeps the row', [{ key: 'Content-Type', val: 'text/plain' }], '', { 'Content-Type': 'text/plain' }],
  ])('%s', (_, rows, contentType, expected) => {
    expect(headersToSend(rows, contentType)).toEqual(expected)
  })

  test('a header named __proto__ is sent like any other', () => {
    expect(JSON.stringify(headersToSend([{ key: '__proto__', val: 'x' }], ''))).toBe('{"__proto__":"x"}')
  })
})

describe('form from a captured record', () => {
  test("values joined, the request's own content type chosen", () => {
    const form = formFromRecord({
      method: 'POST',
      url: 'https://x.test/form',
      request_headers: { 'Content-Type': ['application/x-www-form-urlencoded'], Accept: ['a', 'b'] },
      request_body: 'a=1',
      content_type: 'text/html; charset=utf-8',
    })
    expect(form).toEqual({
      method: 'POST',
      url: 'https://x.test/form',
      headers: [
        { key: 'Content-Type', val: 'application/x-www-form-urlencoded' },
        { key: 'Accept', val: 'a, b' },
      ],
      body: 'a=1',
      contentType: 'application/x-www-form-urlencoded',
    })
    // Sending the unchanged form repeats the captured request's type.
    expect(headersToSend(form.headers, form.contentType)['Content-Type']).toBe('application/x-www-form-urlencoded')
  })

  test('connection and framing headers of the captured hop are not prefilled', () => {
    const record = {
      url: 'https://x.test/',
      request_headers: {
        'Proxy-Connection': ['keep-alive'],
        Connection: ['close'],
        'Keep-Alive': ['5'],
        'Content-Length': ['3'],
        Accept: ['*/*'],
      },
    }
    expect(formFromRecord(record).headers).toEqual([{ key: 'Accept', val: '*/*' }])
    expect(JSON.parse(new URLSearchParams(debugQueryOf(record)).get('headers'))).toEqual([{ key: 'Accept', val: '*/*' }])
  })

  test.each([
    ['', '请输入 URL'],
    ['   ', '请输入 URL'],
    ['example.com/path', 'URL 缺少协议，请以 http:// 或 https:// 开头'],
    ['localhost:8080/x', 'URL 缺少协议，请以 http:// 或 https:// 开头'],
    ['https://example.com/', ''],
    [' HTTP://example.com ', ''],
  ])('replay URL %j: %j', (url, problem) => {
    expect(replayUrlProblem(url)).toBe(problem)
  })

  test('an empty record gives the defaults and one empty header row', () => {
    expect(formFromRecord({})).toEqual({ method: 'GET', url: '', headers: [emptyHeaderRow()], body: '', contentType: '' })
  })
})

describe('link to the replay view and back', () => {
  const imported = {
    method: 'PUT',
    url: 'https://x.test/a?b=1&c=2',
    request_headers: { 'Content-Type': ['application/json'], 'X-List': ['1', '2'] },
    request_body: '{"a":"&="}',
    content_type: 'text/plain',
  }

  test('a full record round-trips through the link', () => {
    const query = Object.fromEntries(new URLSearchParams(debugQueryOf(imported)))
    expect(Object.keys(query)).toEqual(['url', 'method', 'headers', 'body', 'contentType'])
    expect(formFromQuery(query)).toEqual({
      method: 'PUT',
      url: 'https://x.test/a?b=1&c=2',
      headers: [
        { key: 'Content-Type', val: 'application/json' },
        { key: 'X-List', val: '1, 2' },
      ],
      body: '{"a":"&="}',
      contentType: 'application/json',
    })
  })

  test('a record without headers or body links with url and method only', () => {
    expect(debugQueryOf({ url: 'https://x.test/', request_headers: {}, request_body: '' })).toBe('url=https%3A%2F%2Fx.test%2F&method=GET')
  })

  test.each([
    ['no url', { method: 'POST' }, null],
    ['headers not JSON', { url: 'u', headers: '[oops' }, { headers: [emptyHeaderRow()] }],
    ['headers an empty list', { url: 'u', headers: '[]' }, { headers: [emptyHeaderRow()] }],
    ['headers not a list', { url: 'u', headers: '{"key":"a"}' }, { headers: [emptyHeaderRow()] }],
    ['method missing', { url: 'u' }, { method: 'GET', body: '', contentType: '' }],
  ])('query with %s', (_, query, expected) => {
    const form = formFromQuery(query)
    if (expected === null) expect(form).toBeNull()
    else expect(form).toMatchObject(expected)
  })
})
