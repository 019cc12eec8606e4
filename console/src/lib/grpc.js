// gRPC bodies: length-prefixed messages, each decoded as protobuf wire format without a schema.
// Nothing here throws on bad input: every result says what parsed and where it stopped.
import { mediaType } from './bodyViews.js'

/** application/grpc and its +suffix forms (+proto, +json, ...). */
export function isGrpcType(contentType) {
  const type = mediaType(contentType)
  return type === 'application/grpc' || type.startsWith('application/grpc+')
}

/** The codec a gRPC content type names after "+", lower-cased; "proto" when none. */
export function grpcCodec(contentType) {
  const type = mediaType(contentType)
  return type.startsWith('application/grpc+') ? type.slice('application/grpc+'.length) : 'proto'
}

const HEADER_BYTES = 5

/**
 * The messages of a gRPC body: { messages, stop }. Each message: { index, offset, compressed,
 * length, payload }. `stop` is null when the bytes end exactly after a whole message, else
 * { offset, reason } with reason "flag" (a flag byte other than 0 or 1), "header" (fewer than 5
 * bytes left) or "payload" (the length runs past the end; `length` and `available` say by how much).
 */
export function splitMessages(bytes) {
  const messages = []
  let offset = 0
  while (offset < bytes.length) {
    if (bytes.length - offset < HEADER_BYTES) return { messages, stop: { offset, reason: 'header' } }
    const flag = bytes[offset]
    if (flag > 1) return { messages, stop: { offset, reason: 'flag', flag } }
    const length = bytes[offset + 1] * 2 ** 24 + ((bytes[offset + 2] << 16) | (bytes[offset + 3] << 8) | bytes[offset + 4])
    const start = offset + HEADER_BYTES
    if (length > bytes.length - start) {
      return { messages, stop: { offset, reason: 'payload', length, available: bytes.length - start } }
    }
    messages.push({ index: messages.length, offset, compressed: flag === 1, length, payload: bytes.subarray(start, start + length) })
    offset = start + length
  }
  return { messages, stop: null }
}

const MAX_VARINT_BYTES = 10
// Deeper nesting is shown as bytes: it keeps hostile input from exhausting the stack.
export const MAX_DEPTH = 32

function readVarint(bytes, offset) {
  let value = 0n
  for (let i = 0; i < MAX_VARINT_BYTES; i++) {
    if (offset + i >= bytes.length) return { error: 'varint-incomplete' }
    const byte = bytes[offset + i]
    value |= BigInt(byte & 0x7f) << BigInt(7 * i)
    if (!(byte & 0x80)) return { value: BigInt.asUintN(64, value), next: offset + i + 1 }
  }
  return { error: 'varint-too-long' }
}

function zigzag(value) {
  return (value >> 1n) ^ -(value & 1n)
}

function varintField(value) {
  const field = { kind: 'varint', value: value.toString() }
  const signed = zigzag(value)
  if (signed !== value) field.zigzag = signed.toString()
  // Negative int32/int64 values travel as ten-byte varints.
  if (value >= 2n ** 63n) field.int64 = BigInt.asIntN(64, value).toString()
  return field
}

// A float32 widened to a double prints as 0.10000000149011612; the fewest digits that read
// back as the same float32 are what its writer meant.
function shortestFloat32(value) {
  if (!Number.isFinite(value)) return value
  for (let digits = 1; digits < 9; digits++) {
    const short = Number(value.toPrecision(digits))
    if (Math.fround(short) === value) return short
  }
  return Number(value.toPrecision(9))
}

function fixedField(bytes, offset, size) {
  const view = new DataView(bytes.buffer, bytes.byteOffset + offset, size)
  if (size === 8) {
    const value = view.getBigUint64(0, true)
    const field = { kind: 'fixed64', value: value.toString(), double: view.getFloat64(0, true) }
    const signed = view.getBigInt64(0, true)
    if (signed !== value) field.signed = signed.toString()
    return field
  }
  const value = view.getUint32(0, true)
  const field = { kind: 'fixed32', value: String(value), float: shortestFloat32(view.getFloat32(0, true)) }
  const signed = view.getInt32(0, true)
  if (signed !== value) field.signed = String(signed)
  return field
}

const utf8 = new TextDecoder('utf-8', { fatal: true })

/** The bytes as text when they are valid UTF-8 without control characters other than tab and line breaks. */
export function printableText(bytes) {
  let text
  try {
    text = utf8.decode(bytes)
  } catch {
    return null
  }
  // eslint-disable-next-line no-control-regex
  return /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text) ? null : text
}

// Length-delimited bytes: a nested message when they parse whole as one, else text, else bytes.
function delimitedField(bytes, depth) {
  const text = printableText(bytes)
  if (bytes.length && depth < MAX_DEPTH) {
    const nested = decodeProtobuf(bytes, depth + 1)
    if (!nested.error) {
      const field = { kind: 'message', fields: nested.fields }
      if (text !== null) field.text = text
      return field
    }
  }
  if (text !== null) return { kind: 'string', text }
  return { kind: 'bytes', bytes }
}

export const WIRE_TYPE_NAMES = ['varint', '64-bit', 'length-delimited', 'start group', 'end group', '32-bit']

/**
 * The fields of a protobuf message, read without its schema: { fields, error }. Each field:
 * { number, wireType, offset, kind, ... } with kind "varint" (value, zigzag when it differs,
 * int64 when negative as such), "fixed64"/"fixed32" (value, signed when it differs, double/float),
 * "message" (fields; text when the bytes are also printable), "string" (text) or "bytes".
 * `error` is null when the bytes parsed whole, else { offset, reason } where reading stopped:
 * "varint-incomplete", "varint-too-long", "field-number", "wire-type", "group", "length", "fixed".
 */
export function decodeProtobuf(bytes, depth = 0) {
  const fields = []
  let offset = 0
  const stop = (at, reason, extra = {}) => ({ fields, error: { offset: at, reason, ...extra } })
  while (offset < bytes.length) {
    const tag = readVarint(bytes, offset)
    if (tag.error) return stop(offset, tag.error)
    const number = tag.value >> 3n
    const wireType = Number(tag.value & 7n)
    if (number === 0n || number >= 2n ** 29n) return stop(offset, 'field-number')
    const field = { number: Number(number), wireType, offset }
    let next = tag.next
    if (wireType === 0) {
      const v = readVarint(bytes, next)
      if (v.error) return stop(next, v.error)
      Object.assign(field, varintField(v.value))
      next = v.next
    } else if (wireType === 1 || wireType === 5) {
      const size = wireType === 1 ? 8 : 4
      if (bytes.length - next < size) return stop(next, 'fixed')
      Object.assign(field, fixedField(bytes, next, size))
      next += size
    } else if (wireType === 2) {
      const len = readVarint(bytes, next)
      if (len.error) return stop(next, len.error)
      if (len.value > BigInt(bytes.length - len.next)) return stop(next, 'length', { length: len.value.toString() })
      const end = len.next + Number(len.value)
      Object.assign(field, { length: Number(len.value) }, delimitedField(bytes.subarray(len.next, end), depth))
      next = end
    } else if (wireType === 3 || wireType === 4) {
      return stop(offset, 'group', { wireType })
    } else {
      return stop(offset, 'wire-type', { wireType })
    }
    fields.push(field)
    offset = next
  }
  return { fields, error: null }
}

// The record's JSON has one U+FFFD per byte that was not UTF-8. Such bytes are all 0x80 or
// above, so 0x80 keeps the body's length and every varint's extent; only their values are lost.
const LOST_BYTE = 0x80

/** The bytes of a body as the record's JSON gives it: { bytes, lossy } (lossy: some bytes were replaced). */
export function bytesOfRecordText(text) {
  const out = []
  let lossy = false
  const encoder = new TextEncoder()
  for (const ch of String(text || '')) {
    if (ch === '\ufffd') {
      lossy = true
      out.push(LOST_BYTE)
    } else {
      const code = ch.codePointAt(0)
      if (code < 0x80) out.push(code)
      else out.push(...encoder.encode(ch))
    }
  }
  return { bytes: Uint8Array.from(out), lossy }
}

/** `bytes` without a trailing cut marker: { bytes, cut }. */
export function withoutCutMarker(bytes, marker) {
  const tail = new TextEncoder().encode(marker)
  if (bytes.length < tail.length) return { bytes, cut: false }
  const start = bytes.length - tail.length
  for (let i = 0; i < tail.length; i++) if (bytes[start + i] !== tail[i]) return { bytes, cut: false }
  return { bytes: bytes.subarray(0, start), cut: true }
}

export const GRPC_STATUS_NAMES = [
  'OK',
  'CANCELLED',
  'UNKNOWN',
  'INVALID_ARGUMENT',
  'DEADLINE_EXCEEDED',
  'NOT_FOUND',
  'ALREADY_EXISTS',
  'PERMISSION_DENIED',
  'RESOURCE_EXHAUSTED',
  'FAILED_PRECONDITION',
  'ABORTED',
  'OUT_OF_RANGE',
  'UNIMPLEMENTED',
  'INTERNAL',
  'UNAVAILABLE',
  'DATA_LOSS',
  'UNAUTHENTICATED',
]

/** A grpc-message value percent-decoded; a malformed escape stays as written, bytes that are not UTF-8 become U+FFFD. */
export function decodeGrpcMessage(value) {
  const text = String(value ?? '')
  const bytes = []
  const encoder = new TextEncoder()
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '%' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      bytes.push(parseInt(text.slice(i + 1, i + 3), 16))
      i += 2
    } else {
      const code = text.codePointAt(i)
      const ch = String.fromCodePoint(code)
      bytes.push(...encoder.encode(ch))
      i += ch.length - 1
    }
  }
  return new TextDecoder().decode(Uint8Array.from(bytes))
}

function lastHeaderValue(headers, name) {
  if (!headers || typeof headers !== 'object') return null
  let found = null
  for (const [key, values] of Object.entries(headers)) {
    if (key.toLowerCase() !== name) continue
    const list = Array.isArray(values) ? values : [values]
    if (list.length) found = String(list.at(-1) ?? '')
  }
  return found
}

/**
 * grpc-status and grpc-message of a response's headers (trailers are appended to them, so the
 * last value wins): { status, name, message }, or null when there is no grpc-status.
 */
export function grpcStatus(headers) {
  const status = lastHeaderValue(headers, 'grpc-status')
  if (status === null) return null
  const message = lastHeaderValue(headers, 'grpc-message')
  const code = /^\d+$/.test(status.trim()) ? Number(status.trim()) : NaN
  return { status: status.trim(), name: GRPC_STATUS_NAMES[code] || '', message: message === null ? '' : decodeGrpcMessage(message) }
}

/** The status as table rows: grpc-status with its name, grpc-message when there is one; none without a status. */
export function grpcStatusRows(headers) {
  const status = grpcStatus(headers)
  if (!status) return []
  const rows = [{ name: 'grpc-status', value: status.name ? status.status + ' ' + status.name : status.status }]
  if (status.message) rows.push({ name: 'grpc-message', value: status.message })
  return rows
}
