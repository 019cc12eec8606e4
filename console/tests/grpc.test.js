import { describe, expect, test } from 'vitest'
import {
  MAX_DEPTH,
  bytesOfRecordText,
  decodeGrpcMessage,
  decodeProtobuf,
  grpcCodec,
  grpcStatus,
  grpcStatusRows,
  isGrpcType,
  splitMessages,
  withoutCutMarker,
} from '../src/lib/grpc.js'

const b = (...values) => Uint8Array.from(values.flat())
const utf8 = (text) => [...new TextEncoder().encode(text)]
const frame = (payload, flag = 0) => [flag, 0, 0, payload.length >> 8, payload.length & 0xff, ...payload]

test.each([
  ['application/grpc', true, 'proto'],
  ['application/grpc+proto', true, 'proto'],
  ['Application/GRPC+JSON; charset=utf-8', true, 'json'],
  ['application/grpc-web', false, 'proto'],
  ['application/json', false, 'proto'],
  ['', false, 'proto'],
])('%j is gRPC: %j, codec %j', (type, grpc, codec) => {
  expect([isGrpcType(type), grpcCodec(type)]).toEqual([grpc, codec])
})

describe('framing', () => {
  // Message summaries without the payload bytes, and where splitting stopped.
  const split = (bytes) => {
    const { messages, stop } = splitMessages(b(bytes))
    return { messages: messages.map(({ payload, ...m }) => ({ ...m, payload: [...payload] })), stop }
  }

  test.each([
    ['no bytes', [], [], null],
    ['an empty message', frame([]), [{ index: 0, offset: 0, compressed: false, length: 0, payload: [] }], null],
    [
      'two messages, the second compressed',
      [...frame([8, 1]), ...frame([0xff], 1)],
      [
        { index: 0, offset: 0, compressed: false, length: 2, payload: [8, 1] },
        { index: 1, offset: 7, compressed: true, length: 1, payload: [0xff] },
      ],
      null,
    ],
    [
      'a cut header',
      [...frame([8, 1]), 0, 0, 0],
      [{ index: 0, offset: 0, compressed: false, length: 2, payload: [8, 1] }],
      { offset: 7, reason: 'header' },
    ],
    ['a cut payload', [0, 0, 0, 0, 9, 8, 1], [], { offset: 0, reason: 'payload', length: 9, available: 2 }],
    ['a flag other than 0 or 1', [2, 0, 0, 0, 0], [], { offset: 0, reason: 'flag', flag: 2 }],
  ])('%s', (_, bytes, messages, stop) => {
    expect(split(bytes)).toEqual({ messages, stop })
  })

  test('a length with the top bit set is read unsigned, not as a negative number', () => {
    expect(splitMessages(b(0, 0x80, 0, 0, 0, 1)).stop).toEqual({ offset: 0, reason: 'payload', length: 2 ** 31, available: 1 })
  })
})

describe('protobuf without a schema', () => {
  // Fields reduced to what the view shows, nested messages included.
  const shape = (fields) =>
    fields.map((f) => {
      const out = { number: f.number, kind: f.kind }
      for (const key of ['value', 'zigzag', 'int64', 'signed', 'double', 'float', 'text']) if (key in f) out[key] = f[key]
      if (f.kind === 'message') out.fields = shape(f.fields)
      if (f.kind === 'bytes') out.bytes = [...f.bytes]
      return out
    })
  const decode = (bytes) => {
    const { fields, error } = decodeProtobuf(b(bytes))
    return { fields: shape(fields), error }
  }

  test.each([
    ['an empty message', [], [], null],
    ['a varint, zig-zag shown where it differs', [0x08, 0x96, 0x01], [{ number: 1, kind: 'varint', value: '150', zigzag: '75' }], null],
    ['zero has no other reading', [0x10, 0x00], [{ number: 2, kind: 'varint', value: '0' }], null],
    ['zig-zag of an odd value is negative', [0x18, 0x03], [{ number: 3, kind: 'varint', value: '3', zigzag: '-2' }], null],
    [
      'a negative int64 as a ten-byte varint',
      [0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01],
      [{ number: 1, kind: 'varint', value: '18446744073709551615', zigzag: '-9223372036854775808', int64: '-1' }],
      null,
    ],
    [
      'fixed64 as integers and a double',
      [0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0xbf],
      [{ number: 1, kind: 'fixed64', value: '13830554455654793216', signed: '-4616189618054758400', double: -1 }],
      null,
    ],
    ['fixed32 as integers and a float', [0x15, 0, 0, 0xc0, 0x3f], [{ number: 2, kind: 'fixed32', value: '1069547520', float: 1.5 }], null],
    [
      'a negative fixed32 float in its fewest digits',
      [0x15, 0xcd, 0xcc, 0xcc, 0xbd],
      [{ number: 2, kind: 'fixed32', value: '3184315597', signed: '-1110651699', float: -0.1 }],
      null,
    ],
    ['a string', [0x12, 0x07, ...utf8('testing')], [{ number: 2, kind: 'string', text: 'testing' }], null],
    ['UTF-8 text beyond ASCII', [0x0a, 0x06, ...utf8('中文')], [{ number: 1, kind: 'string', text: '中文' }], null],
    [
      'a nested message',
      [0x1a, 0x03, 0x08, 0x96, 0x01],
      [{ number: 3, kind: 'message', fields: [{ number: 1, kind: 'varint', value: '150', zigzag: '75' }] }],
      null,
    ],
    [
      'a nested message two deep, with a string inside',
      [0x0a, 0x07, 0x12, 0x05, 0x0a, 0x03, ...utf8('abc')],
      [{ number: 1, kind: 'message', fields: [{ number: 2, kind: 'message', fields: [{ number: 1, kind: 'string', text: 'abc' }] }] }],
      null,
    ],
    [
      'printable bytes that also parse as a message keep their text',
      [0x0a, 0x02, ...utf8('hi')],
      [{ number: 1, kind: 'message', text: 'hi', fields: [{ number: 13, kind: 'varint', value: '105', zigzag: '-53' }] }],
      null,
    ],
    [
      'packed-looking varints that are no message stay bytes',
      [0x22, 0x06, 0x03, 0x8e, 0x02, 0x9e, 0xa7, 0x05],
      [{ number: 4, kind: 'bytes', bytes: [0x03, 0x8e, 0x02, 0x9e, 0xa7, 0x05] }],
      null,
    ],
    ['invalid UTF-8 stays bytes', [0x0a, 0x02, 0xc3, 0x28], [{ number: 1, kind: 'bytes', bytes: [0xc3, 0x28] }], null],
    ['empty length-delimited bytes are an empty string', [0x0a, 0x00], [{ number: 1, kind: 'string', text: '' }], null],
    [
      'a wire type that does not exist',
      [0x08, 0x01, 0x0e],
      [{ number: 1, kind: 'varint', value: '1', zigzag: '-1' }],
      { offset: 2, reason: 'wire-type', wireType: 6 },
    ],
    ['a start group', [0x0b, 0x08, 0x01, 0x0c], [], { offset: 0, reason: 'group', wireType: 3 }],
    ['an end group', [0x0c], [], { offset: 0, reason: 'group', wireType: 4 }],
    ['field number zero', [0x00, 0x01], [], { offset: 0, reason: 'field-number' }],
    ['a varint of eleven bytes', [0x08, ...Array(10).fill(0xff), 0x01], [], { offset: 1, reason: 'varint-too-long' }],
    [
      'a tag varint cut short',
      [0x08, 0x01, 0x80],
      [{ number: 1, kind: 'varint', value: '1', zigzag: '-1' }],
      { offset: 2, reason: 'varint-incomplete' },
    ],
    ['a value varint cut short', [0x08, 0x96], [], { offset: 1, reason: 'varint-incomplete' }],
    ['a length past the end', [0x0a, 0x05, 0x61], [], { offset: 1, reason: 'length', length: '5' }],
    ['a cut fixed64', [0x09, 1, 2, 3], [], { offset: 1, reason: 'fixed' }],
  ])('%s', (_, bytes, fields, error) => {
    expect(decode(bytes)).toEqual({ fields, error })
  })

  // Messages nested `levels` deep around one varint field, built inside out.
  function nested(levels) {
    const varint = (n) => {
      const out = []
      for (; n >= 0x80; n = Math.floor(n / 128)) out.push((n & 0x7f) | 0x80)
      return [...out, n]
    }
    const heads = []
    let length = 2
    for (let i = 0; i < levels; i++) {
      heads.push([0x0a, ...varint(length)])
      length += heads.at(-1).length
    }
    return b(...heads.reverse(), [0x08, 0x01])
  }

  test('nesting deeper than the limit is shown as bytes, not followed', () => {
    let field = decodeProtobuf(nested(MAX_DEPTH + 5)).fields[0]
    let depth = 0
    while (field.kind === 'message') {
      field = field.fields[0]
      depth++
    }
    expect([depth, field.kind]).toEqual([MAX_DEPTH, 'bytes'])
  })

  test('a hostile body nested far too deep neither throws nor exhausts the stack', () => {
    expect(decodeProtobuf(nested(50000)).fields[0].kind).toBe('message')
  })
})

describe('bytes of a body from the record', () => {
  test.each([
    ['text', 'a\u0000b中', [0x61, 0, 0x62, 0xe4, 0xb8, 0xad], false],
    ['one replaced byte each for bytes that were not UTF-8', '\u0000\ufffd\ufffd', [0, 0x80, 0x80], true],
    ['no body', undefined, [], false],
  ])('%s', (_, text, bytes, lossy) => {
    const got = bytesOfRecordText(text)
    expect([[...got.bytes], got.lossy]).toEqual([bytes, lossy])
  })

  test.each([
    ['a cut body', [1, 2, ...utf8('\n... [truncated]')], [1, 2], true],
    ['a whole body', [1, 2, 3], [1, 2, 3], false],
    ['a body shorter than the marker', [0x5d], [0x5d], false],
  ])('%s', (_, bytes, rest, cut) => {
    const got = withoutCutMarker(b(bytes), '\n... [truncated]')
    expect([[...got.bytes], got.cut]).toEqual([rest, cut])
  })
})

describe('grpc-status and grpc-message', () => {
  test.each([
    ['no gRPC status', { 'Content-Type': ['application/grpc'] }, null],
    ['OK', { 'Grpc-Status': ['0'] }, { status: '0', name: 'OK', message: '' }],
    [
      'a trailer after the head, percent-encoded message',
      { 'grpc-status': ['0', '5'], 'Grpc-Message': ['not%20found%3A%20%E4%B8%AD'] },
      { status: '5', name: 'NOT_FOUND', message: 'not found: 中' },
    ],
    ['an unknown code', { 'Grpc-Status': ['99'], 'Grpc-Message': ['x'] }, { status: '99', name: '', message: 'x' }],
  ])('%s', (_, headers, status) => {
    expect(grpcStatus(headers)).toEqual(status)
  })

  test('as table rows', () => {
    expect(grpcStatusRows({ 'Grpc-Status': ['7'], 'Grpc-Message': ['no%20way'] })).toEqual([
      { name: 'grpc-status', value: '7 PERMISSION_DENIED' },
      { name: 'grpc-message', value: 'no way' },
    ])
    expect(grpcStatusRows({ 'Grpc-Status': ['99'] })).toEqual([{ name: 'grpc-status', value: '99' }])
    expect(grpcStatusRows(null)).toEqual([])
  })

  test.each([
    ['a malformed escape stays as written', '100%zz%', '100%zz%'],
    ['an escaped byte that is not UTF-8 becomes U+FFFD', 'a%FFb', 'a\ufffdb'],
    ['text beyond ASCII passes through', '错误%21', '错误!'],
  ])('%s', (_, value, text) => {
    expect(decodeGrpcMessage(value)).toBe(text)
  })
})
