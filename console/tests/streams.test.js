import { describe, expect, test } from 'vitest'
import { mergeMessages, parseEventStream, previewBytes } from '../src/lib/streams.js'

describe('parseEventStream', () => {
  test.each([
    ['one unnamed event', 'data: tick 1\n\n', [{ event: 'message', data: 'tick 1', id: '' }]],
    ['named, with id and two data lines', 'event: update\nid: 7\ndata: a\ndata: b\n\n', [{ event: 'update', data: 'a\nb', id: '7' }]],
    ['comments and CRLF', ': keep-alive\r\ndata:x\r\n\r\n', [{ event: 'message', data: 'x', id: '' }]],
    ['an event still arriving is left out', 'data: 1\n\ndata: 2\n', [{ event: 'message', data: '1', id: '' }]],
    ['a blank line without data is no event', 'event: ping\n\n', []],
    ['nothing yet', '', []],
  ])('%s', (_, text, expected) => {
    expect(parseEventStream(text)).toEqual(expected)
  })
})

test('previewBytes decodes base64 previews and encodes text ones', () => {
  expect([...previewBytes({ preview: 'AAH+/w==', preview_encoding: 'base64' })]).toEqual([0, 1, 254, 255])
  expect([...previewBytes({ preview: 'é', preview_encoding: 'utf-8' })]).toEqual([0xc3, 0xa9])
})

test('mergeMessages keeps one message per index, in order', () => {
  const known = [{ index: 0 }, { index: 1, v: 'old' }]
  expect(mergeMessages(known, [{ index: 2 }, { index: 1, v: 'new' }])).toEqual([{ index: 0 }, { index: 1, v: 'new' }, { index: 2 }])
  expect(mergeMessages(known, [])).toBe(known)
})
