import { describe, expect, test } from 'vitest'
import { formFields, hexLines, hexPreview, isBinary, mediaType, multipartParts } from '../src/lib/bodyViews.js'

test.each([
  ['text/html; charset=utf-8', 'text/html'],
  [' Application/JSON ', 'application/json'],
  [undefined, ''],
])('media type of %j is %j', (type, media) => {
  expect(mediaType(type)).toBe(media)
})

test('form fields only for a form body', () => {
  expect(formFields('a=1&b=x%20y&a=2', 'application/x-www-form-urlencoded; charset=UTF-8')).toEqual([
    { name: 'a', value: '1' },
    { name: 'b', value: 'x y' },
    { name: 'a', value: '2' },
  ])
  expect(formFields('a=1', 'text/plain')).toBeNull()
  expect(formFields('', 'application/x-www-form-urlencoded')).toBeNull()
})

describe('multipart parts', () => {
  const body = [
    'preamble',
    '--XyZ',
    'Content-Disposition: form-data; name="title"',
    '',
    'Hello\r\nworld',
    '--XyZ',
    'Content-Disposition: form-data; name="file"; filename="a b.png"',
    'Content-Type: image/png',
    '',
    '\u0089PNG',
    '--XyZ--',
    'epilogue',
  ].join('\r\n')

  test('names, file names, types and bodies; preamble and epilogue left out', () => {
    expect(multipartParts(body, 'multipart/form-data; boundary=XyZ')).toEqual([
      { name: 'title', filename: '', contentType: '', body: 'Hello\r\nworld' },
      { name: 'file', filename: 'a b.png', contentType: 'image/png', body: '\u0089PNG' },
    ])
  })

  test.each([
    ['a quoted boundary', 'multipart/form-data; boundary="XyZ"', 2],
    ['a bare LF body', null, 1],
    ['no boundary', 'multipart/form-data', null],
    ['not multipart', 'text/plain; boundary=XyZ', null],
    ['a boundary the body lacks', 'multipart/form-data; boundary=Other', null],
  ])('%s', (_, type, count) => {
    const text = type ? body : '--b\nContent-Disposition: form-data; name="x"\n\nv\n--b--'
    const parts = multipartParts(text, type ?? 'multipart/form-data; boundary=b')
    expect(parts ? parts.length : null).toBe(count)
  })
})

test('binary bodies: control bytes or replaced invalid bytes', () => {
  expect([isBinary('plain\ttext\r\n中文'), isBinary('a\u0000b'), isBinary('bad\ufffd'), isBinary('')]).toEqual([false, true, true, false])
})

test('hex lines: offset, bytes in two groups of eight, printable ASCII', () => {
  const bytes = new Uint8Array([...Array(16).keys()].map((i) => 0x41 + i).concat([0x00, 0xff, 0x7e]))
  expect(hexLines(bytes, 0, 5).split('\n')).toEqual([
    '00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|',
    '00000010  00 ff 7e                                          |..~|',
  ])
  expect(hexLines(bytes, 1, 2)).toBe('00000010  00 ff 7e                                          |..~|')
})

test('hex preview: spaced bytes, an ellipsis only when some are left out', () => {
  const bytes = new Uint8Array([0x00, 0x0a, 0xff])
  expect([hexPreview(bytes), hexPreview(bytes, 2), hexPreview(bytes, 3), hexPreview(new Uint8Array())]).toEqual([
    '00 0a ff',
    '00 0a …',
    '00 0a ff',
    '',
  ])
})
