import { execFileSync } from 'node:child_process'
import { describe, expect, test } from 'vitest'
import { isPlainText, shellQuote, toCurl, toFetch, toRawRequest, toRawResponse } from '../src/lib/copyAs.js'

// What bash makes of a shell word: the bytes of its one argument.
const bashArg = (word) => execFileSync('bash', ['-c', 'printf %s ' + word])

describe('shell quoting gives back the exact bytes', () => {
  test.each([
    ['plain', 'abc'],
    ['single quote', "it's"],
    ['backslash and dollar', 'a\\b $HOME `x`'],
    ['line breaks and tabs', 'a\nb\r\n\tc'],
    ['non-ASCII', 'päßword 中文'],
    ['control bytes', 'a\u0001\u001b[0m\u007f'],
    ['quotes of both kinds after a control byte', '\u0002"\'\\'],
    ['empty', ''],
  ])('%s', (_, text) => {
    expect(bashArg(shellQuote(text))).toEqual(Buffer.from(text, 'utf8'))
  })

  test('only printable ASCII stays in plain single quotes', () => {
    expect(shellQuote("it's")).toBe("'it'\\''s'")
    expect(shellQuote('é')).toBe("$'\\xc3\\xa9'")
  })
})

const record = (over = {}) => ({
  method: 'GET',
  url: 'https://api.test/v1/items?q=a%20b',
  host: 'api.test',
  request_headers: {},
  request_body: '',
  ...over,
})

describe('cURL', () => {
  test.each([
    ['GET without body has no -X', record(), (c) => !c.includes('-X') && c.includes("'https://api.test/v1/items?q=a%20b'")],
    [
      'POST with body has no -X',
      record({ method: 'POST', request_body: 'a=1' }),
      (c) => !c.includes('-X') && c.includes("--data-raw 'a=1'"),
    ],
    ['PUT names its method', record({ method: 'PUT', request_body: 'x' }), (c) => c.includes("-X 'PUT'")],
    ['DELETE without body names its method', record({ method: 'DELETE' }), (c) => c.includes("-X 'DELETE'")],
    ['HEAD uses --head', record({ method: 'HEAD' }), (c) => c.includes('--head') && !c.includes('-X')],
    ['brackets in the URL turn globbing off', record({ url: 'http://h.test/a[1]' }), (c) => c.includes('--globoff')],
    [
      'a binary body is quoted byte for byte',
      record({ method: 'POST', request_body: 'a\u0000\u0001b' }),
      (c) => c.includes("--data-binary $'a\\x00\\x01b'"),
    ],
    [
      'a body starting with @ never names a file',
      record({ method: 'POST', request_body: '@/etc/passwd' }),
      (c) => c.includes("--data-raw '@/etc/passwd'"),
    ],
  ])('%s', (_, rec, check) => {
    expect(check(toCurl(rec)), toCurl(rec)).toBe(true)
  })

  test('headers: each value once, hop-by-hop ones left out, unasked ones emptied, awkward values quoted', () => {
    const cmd = toCurl(
      record({
        method: 'POST',
        request_body: '{"a":1}',
        request_headers: {
          Host: ['api.test'],
          'Content-Length': ['7'],
          'Proxy-Connection': ['keep-alive'],
          Connection: ['keep-alive'],
          'X-Multi': ['one', 'two'],
          'X-Quote': ['a\'b "c" $d'],
          'X-Empty': [''],
          'X-Utf8': ['中文'],
          'User-Agent': ['agent/1'],
        },
      }),
    )
    const lines = cmd.split(' \\\n  ')
    expect(lines.filter((l) => l.startsWith('-H '))).toEqual([
      "-H 'X-Multi: one'",
      "-H 'X-Multi: two'",
      "-H 'X-Quote: a'\\''b \"c\" $d'",
      "-H 'X-Empty;'",
      "-H $'X-Utf8: \\xe4\\xb8\\xad\\xe6\\x96\\x87'",
      "-H 'User-Agent: agent/1'",
      "-H 'Accept:'",
      "-H 'Content-Type:'",
    ])
    expect(lines.at(-1)).toBe('--data-raw \'{"a":1}\'')
  })
})

test('fetch: forbidden headers left out, repeated ones joined, cookies as credentials, no body on GET', () => {
  const text = toFetch(
    record({
      method: 'post',
      request_body: 'x=1',
      request_headers: { Cookie: ['a=1'], 'Sec-Fetch-Mode': ['cors'], Accept: ['a', 'b'], 'Content-Type': ['text/plain'], Host: ['h'] },
    }),
  )
  const [, url, init] = /^fetch\(("[^"]*"), ([\s\S]*)\)$/.exec(text)
  expect(JSON.parse(url)).toBe('https://api.test/v1/items?q=a%20b')
  expect(JSON.parse(init)).toEqual({
    method: 'POST',
    headers: { Accept: 'a, b', 'Content-Type': 'text/plain' },
    body: 'x=1',
    credentials: 'include',
  })
  expect(JSON.parse(/, ([\s\S]*)\)$/.exec(toFetch(record({ request_body: 'ignored' })))[1])).toEqual({ method: 'GET', headers: {} })
})

test('raw request: request target from the URL, Host first, CRLF lines, body after the blank line', () => {
  expect(toRawRequest(record({ method: 'post', request_headers: { Accept: ['*/*'], Host: ['api.test'] }, request_body: 'b' }))).toBe(
    'POST /v1/items?q=a%20b HTTP/1.1\r\nHost: api.test\r\nAccept: */*\r\n\r\nb',
  )
  expect(toRawRequest(record())).toBe('GET /v1/items?q=a%20b HTTP/1.1\r\nHost: api.test\r\n\r\n')
})

test('raw response: codings left out and the length of the decoded body', () => {
  const text = toRawResponse({
    status_code: 200,
    status_text: 'OK',
    response_headers: { 'Content-Encoding': ['gzip'], 'Content-Length': ['20'], 'Content-Type': ['text/plain'] },
    response_body: 'héllo',
  })
  expect(text).toBe('HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nhéllo')
})

test.each([
  ['text\twith\r\nbreaks', true],
  ['中文', true],
  ['a\u0000b', false],
  ['bad \ufffd byte', false],
])('plain text %j: %s', (text, plain) => {
  expect(isPlainText(text)).toBe(plain)
})
