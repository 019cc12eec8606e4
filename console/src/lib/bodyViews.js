// How a body is best shown beyond plain text: fields of a form, parts of a multipart body,
// bytes of a binary body.
import { isPlainText } from './copyAs.js'
import { parseQuery } from './format.js'

/** The media type of a Content-Type value, lower-cased, without parameters. */
export function mediaType(contentType) {
  return String(contentType || '')
    .split(';')[0]
    .trim()
    .toLowerCase()
}

function parameter(contentType, name) {
  const m = new RegExp(';\\s*' + name + '\\s*=\\s*(?:"([^"]*)"|([^;\\s]*))', 'i').exec(String(contentType || ''))
  return m ? (m[1] ?? m[2]) : ''
}

/** Fields of a form-urlencoded body, or null when the type says otherwise. */
export function formFields(body, contentType) {
  if (mediaType(contentType) !== 'application/x-www-form-urlencoded' || !body) return null
  return parseQuery(body)
}

/**
 * Parts of a multipart body: name and file name from Content-Disposition, the part's own
 * type and its body. null when the type is not multipart, names no boundary, or the body
 * holds no part.
 */
export function multipartParts(body, contentType) {
  if (!mediaType(contentType).startsWith('multipart/') || !body) return null
  const boundary = parameter(contentType, 'boundary')
  if (!boundary) return null
  const delimiter = '--' + boundary
  const sections = body.split(delimiter)
  const parts = []
  // Before the first delimiter is the preamble; "--" after the last one ends the body.
  for (const section of sections.slice(1)) {
    if (section.startsWith('--')) break
    const text = section.replace(/^\r?\n/, '').replace(/\r?\n$/, '')
    const split = /\r?\n\r?\n/.exec(text)
    const head = split ? text.slice(0, split.index) : text
    const content = split ? text.slice(split.index + split[0].length) : ''
    const headers = {}
    for (const line of head.split(/\r?\n/)) {
      const colon = line.indexOf(':')
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim()
    }
    const disposition = headers['content-disposition'] || ''
    parts.push({
      name: parameter(disposition, 'name'),
      filename: parameter(disposition, 'filename'),
      contentType: headers['content-type'] || '',
      body: content,
    })
  }
  return parts.length ? parts : null
}

/** Whether a body is better shown as bytes than as text. */
export function isBinary(body) {
  return Boolean(body) && !isPlainText(body)
}

export const HEX_LINE_BYTES = 16

/** Lines `from` to `to` (exclusive) of the hex view: offset, 16 bytes in hex, their printable ASCII. */
export function hexLines(bytes, from, to) {
  const out = []
  for (let line = from; line < to; line++) {
    const start = line * HEX_LINE_BYTES
    const chunk = bytes.subarray(start, start + HEX_LINE_BYTES)
    if (!chunk.length) break
    let hex = ''
    let ascii = ''
    for (let i = 0; i < HEX_LINE_BYTES; i++) {
      if (i === 8) hex += ' '
      if (i < chunk.length) {
        hex += chunk[i].toString(16).padStart(2, '0') + ' '
        ascii += chunk[i] >= 0x20 && chunk[i] < 0x7f ? String.fromCharCode(chunk[i]) : '.'
      } else {
        hex += '   '
      }
    }
    out.push(start.toString(16).padStart(8, '0') + '  ' + hex + ' |' + ascii + '|')
  }
  return out.join('\n')
}

export const HEX_PREVIEW_BYTES = 64

/** The first bytes as spaced hex, "…" when there are more. */
export function hexPreview(bytes, max = HEX_PREVIEW_BYTES) {
  const hex = Array.from(bytes.subarray(0, max), (byte) => byte.toString(16).padStart(2, '0')).join(' ')
  return bytes.length > max ? hex + ' …' : hex
}
